/*
 * Holds the process's single cast in a function-local registry and moves it through its life. Get
 * creates it on demand, Poll turns a started portal session into a PipeWire stream and notices the
 * end of either, and NewViewer drops an ended cast so that the next Get creates a new one. The
 * registry's mutex guards which cast is current and the token file; each cast's own mutex_ guards
 * its session, stream and end flag.
 */
#include "platform/portal/PortalScreenCast.h"

#include "platform/DebugOutput.h"
#include "platform/UserNotice.h"

namespace {

// The process's cast and where its token lives. Destroyed at exit, after the cast's own
// threads have ended in its destructor.
struct Registry {
    // Calling the diagnostics channel first finishes constructing its statics before this one, and
    // function-local statics are destroyed in reverse order of construction.
    Registry() {
        // The diagnostics channel's own records outlive this one at exit.
        DebugOutput("");
    }
    std::mutex mutex;
    std::shared_ptr<PortalScreenCast> current;
    std::string tokenFile;
};

Registry& TheRegistry() {
    static Registry r;
    return r;
}

} // namespace

std::shared_ptr<PortalScreenCast> PortalScreenCast::Get() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // Under the lock, two threads asking at once get the same cast; it keeps the token file as set
    // at this moment.
    if (!r.current) {
        r.current = std::make_shared<PortalScreenCast>(r.tokenFile);
    }
    return r.current;
}

void PortalScreenCast::NewViewer() {
    Registry& r = TheRegistry();
    std::shared_ptr<PortalScreenCast> current;
    {
        std::lock_guard lock(r.mutex);
        current = r.current;
    }
    // Polled without the registry's lock: an end found now is reported to its listener.
    if (!current || current->Poll() != Status::Ended) {
        return;
    }
    {
        std::lock_guard lock(r.mutex);
        // The cast may have been replaced or reset while unlocked; only the one polled here is
        // dropped.
        if (r.current == current) {
            r.current.reset();
        }
    }
    // `current` goes here, outside the lock (its destructor joins the portal thread).
}

void PortalScreenCast::SetTokenFile(const std::string& path) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.tokenFile = path;
}

void PortalScreenCast::Reset() {
    Registry& r = TheRegistry();
    std::shared_ptr<PortalScreenCast> old;
    {
        std::lock_guard lock(r.mutex);
        // The old cast is destroyed as this function returns, after the lock is released, because
        // its session's destructor waits for the portal thread.
        old = std::move(r.current);
    }
}

PortalScreenCast::PortalScreenCast(const std::string& tokenFile)
    : session_(std::make_unique<PortalSession>(tokenFile)) {
    DebugOutputAt(DebugLevel::Info, "Asking the desktop to share the screen\n");
}

PortalScreenCast::~PortalScreenCast() {
    // The stream first: it reads from the session's PipeWire connection.
    stream_.reset();
    session_.reset();
}

PortalScreenCast::Status PortalScreenCast::Poll() {
    PortalSession::State endState = PortalSession::State::Asking;
    std::string reason;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return Status::Ended;
        }
        const PortalSession::State state = session_->GetState();
        if (state == PortalSession::State::Started && !stream_) {
            UniqueFd fd;
            uint32_t node = 0;
            // TakeStream moves the descriptor out, so it succeeds once and the stream is created
            // at most once per cast.
            if (session_->TakeStream(fd, node, cursorMetadata_)) {
                DebugOutputAtF(DebugLevel::Info, "Screen sharing granted, stream node %u\n", node);
                stream_ =
                    std::make_unique<PipeWireScreenStream>(std::move(fd), node, cursorMetadata_);
            }
        }
        const bool streamEnded =
            stream_ && stream_->GetState() == PipeWireScreenStream::State::Ended;
        // A started session with a live stream reports Streaming once a first picture exists; an
        // ended stream falls through as an end, even while the session still counts as started.
        if (state == PortalSession::State::Started && !streamEnded) {
            return stream_ && stream_->Latest() ? Status::Streaming : Status::Waiting;
        }
        if (state == PortalSession::State::Asking) {
            return Status::Waiting;
        }
        // Any other session state (refused, failed, closed) or an ended stream ends the cast for
        // good; ended_ makes later calls return Ended at once and limits ReportEnd to one call.
        ended_ = true;
        endState = streamEnded ? PortalSession::State::Closed : state;
        reason = streamEnded ? "the screen stream ended" : session_->Reason();
    }
    // Reported outside mutex_, so logging and the user notice run without holding the cast's lock.
    ReportEnd(endState, reason);
    return Status::Ended;
}

void PortalScreenCast::ReportEnd(PortalSession::State state, const std::string& reason) {
    // Once per cast: `ended_` turned true just before.
    switch (state) {
    case PortalSession::State::Refused:
        DebugOutput("Screen sharing refused\n");
        ReportUserNotice("Screen sharing was refused in the desktop's dialog: the TV shows the "
                         "placeholder picture. Connect again to be asked again.");
        break;
    case PortalSession::State::Closed:
        DebugOutputAtF(DebugLevel::Info, "Screen sharing ended: %s\n", reason.c_str());
        break;
    default:
        DebugOutputF("Screen sharing failed: %s\n", reason.c_str());
        ReportUserNotice("Screen sharing through the desktop portal failed: " + reason);
        break;
    }
}

std::shared_ptr<const ScreenPicture> PortalScreenCast::Latest() {
    std::lock_guard lock(mutex_);
    // Null once the cast ended, even if the stream still holds a picture, so a back end stops
    // showing it.
    return stream_ && !ended_ ? stream_->Latest() : nullptr;
}

bool PortalScreenCast::Pointer(ScreenPointer& pointer) {
    std::lock_guard lock(mutex_);
    return stream_ && !ended_ && cursorMetadata_ && stream_->Pointer(pointer);
}
