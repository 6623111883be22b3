#pragma once

#include <pugixml.hpp>

#include <string>

// Reading UPnP description documents: elements are matched by local name, since
// descriptions come with and without a namespace prefix.
namespace upnpxml {

// True for an element whose name, without any prefix, is `name`.
bool NameIs(const pugi::xml_node& node, const char* name);
// The first child element called `name`; an empty node when there is none.
pugi::xml_node Child(const pugi::xml_node& parent, const char* name);
// The text of child element `name`, without surrounding white space; empty when absent.
std::string Text(const pugi::xml_node& parent, const char* name);

} // namespace upnpxml
