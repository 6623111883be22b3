#pragma once

#include "platform/portal/PipeWireScreenStream.h"
#include "platform/portal/PortalSession.h"

#include <memory>
#include <mutex>
#include <string>

// The process's one screen cast: a portal session and, once the user agreed, its PipeWire
// stream. Every capture back end of the process reads the same cast, so a second renderer
// never brings a second dialog. It is opened when the first back end asks for it and kept
// while the program runs (the user is asked once per run at most, and not at all when the
// kept restore token is honoured). A cast the user refused or the desktop ended stays ended,
// without asking again, until a new viewer arrives (NewViewer): then the next Get opens a
// new session.
//
// Threads: any; Get, NewViewer and every member take `mutex_` for a moment and never wait
// for the portal or PipeWire.
class PortalScreenCast {
public:
    enum class Status {
        Waiting,   // the portal or the user has not answered, or no picture has come yet
        Streaming, // pictures come (or came: a still screen sends none)
        Ended,     // refused, failed or closed
    };

    // The process's cast, opened now if there is none.
    static std::shared_ptr<PortalScreenCast> Get();
    // A new viewer (a new live stream) starts: an ended cast is forgotten, so that the next
    // Get opens a new session (and, without a valid token, asks the user again).
    static void NewViewer();
    // Where the restore token is kept; set before the first Get ("" keeps none).
    static void SetTokenFile(const std::string& path);
    // Ends the process's cast now (the session is closed with the portal). Tests.
    static void Reset();

    explicit PortalScreenCast(const std::string& tokenFile);
    ~PortalScreenCast();
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // Advances: takes the stream once the session started, notices the end of either.
    Status Poll();
    std::shared_ptr<const ScreenPicture> Latest();
    // The pointer when the compositor sends it as metadata; false when it is embedded in the
    // picture (or unknown).
    bool Pointer(ScreenPointer& pointer);

private:
    void ReportEnd(PortalSession::State state, const std::string& reason);

    std::mutex mutex_;
    std::unique_ptr<PortalSession> session_;
    std::unique_ptr<PipeWireScreenStream> stream_;
    bool ended_ = false;
    bool cursorMetadata_ = false;
};
