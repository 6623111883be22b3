#pragma once

#include <functional>
#include <string>

// Notices for the person at the screen that a platform back end raises on its own thread
// (the desktop refused screen sharing). The program decides where they show: orvella-server
// prints them on standard error. Without a listener they are dropped.
using UserNoticeListener = std::function<void(const std::string&)>;
void SetUserNoticeListener(UserNoticeListener listener);
// Any thread; the listener runs on the caller's thread, with no lock held.
void ReportUserNotice(const std::string& text);
