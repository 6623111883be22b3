#include "platform/portal/PortalSession.h"
#include "TestEnv.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A portal that takes calls and never answers them, on the test bed's session bus: it owns
// the portal's name and drops every method call addressed to it, counting them.
class SilentPortal {
public:
    SilentPortal() {
        GError* e = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (connection_ == nullptr) {
            g_clear_error(&e);
            return;
        }
        // A private connection would do as well; the filter sees this process's incoming
        // messages only, which is all a peer has.
        filter_ = g_dbus_connection_add_filter(connection_, &SilentPortal::Filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (reply != nullptr) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1; // primary owner
            g_variant_unref(reply);
        }
        g_clear_error(&e);
    }
    ~SilentPortal() {
        if (connection_ != nullptr) {
            g_dbus_connection_remove_filter(connection_, filter_);
            g_object_unref(connection_);
        }
    }
    bool Ok() const { return owned_; }
    int Calls() const { return calls_; }

private:
    static GDBusMessage* Filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self) {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
            g_strcmp0(g_dbus_message_get_path(message), "/org/freedesktop/portal/desktop") == 0) {
            ++static_cast<SilentPortal*>(self)->calls_;
            g_object_unref(message);
            return nullptr; // dropped: the caller waits for an answer that never comes
        }
        return message;
    }

    GDBusConnection* connection_ = nullptr;
    guint filter_ = 0;
    bool owned_ = false;
    std::atomic<int> calls_{0};
};

// A stop while a portal call is under way cancels the call: the session ends at once and
// does not sit out the call's time-out (it may be ended under the shared capture's lock).
TEST(PortalSession, EndingDuringACallTheDesktopDoesNotAnswerReturnsAtOnce) {
    OV_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS", "D-Bus session bus");
    SilentPortal portal;
    ASSERT_TRUE(portal.Ok()) << "the portal's name is taken on this bus";
    auto session = std::make_unique<PortalSession>("");
    // Waits for the event: the call has reached the portal.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (portal.Calls() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(portal.Calls(), 0);
    EXPECT_EQ(session->GetState(), PortalSession::State::Asking);
    const auto start = std::chrono::steady_clock::now();
    session.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    // Far below the call's own time-out, which the old wait sat out.
    EXPECT_LT(took, std::chrono::milliseconds(PortalSession::kCallTimeoutMs / 4))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

} // namespace
