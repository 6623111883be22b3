#pragma once

#include <cstdint>
#include <string>

// The media server's device description document, as registered with the device host.
// Its UDN is made per machine and user (see MachineUdn): one fixed UDN would make every
// computer the same device in a renderer's list.

// The document template: friendlyName "Orvella@", the fixed UDN below, empty control and
// event URLs for the device host to fill in, relative SCPD and icon URLs.
extern const char* const kDeviceDescriptionTemplate;
inline constexpr const char* kTemplateUdn = "uuid:1E44BAC4-0496-4332-AC7B-53B69A32D7E8";
inline constexpr const char* kFriendlyNamePrefix = "Orvella@";

// The template with friendlyName = "Orvella@" + hostName and UDN = `udn`, serialized.
// An empty `udn` leaves the template's.
std::string BuildDeviceDescription(const std::string& hostName, const std::string& udn);

// "uuid:" + a name-based (SHA-1, version 5) UUID of `machineId` and `userId`, in the
// namespace of the template's UDN: stable for one user on one machine, different across
// machines and users.
std::string MachineUdn(const std::string& machineId, uint32_t userId);

// This machine's id: /etc/machine-id, else /var/lib/dbus/machine-id, else the host name.
std::string ReadMachineId();
// The host name up to its first dot ("studio" of "studio.example.org").
std::string ShortHostName();
