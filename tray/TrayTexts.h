/*
 * Holds the tray program's user-visible strings as compile-time constants in one namespace,
 * grouped as start-up and notification texts, the tray menu, playing on a TV, the options sheet
 * and the prompt for desktops without a tray.
 */
#pragma once

// The tray program's own texts, as the user sees them.
namespace texts {

// kTooltip below holds the same text as its own separate constant.
inline constexpr const char* kProgram = "Orvella";
// Start-up failure; its number is also the exit status.
inline constexpr int kStartFailedId = 100;
inline constexpr const char* kStartFailed = "Orvella failed to start";
// Paired with kDeviceDisconnected as the titles for a device arriving and leaving.
inline constexpr const char* kDeviceConnected = "Device Connected";
inline constexpr const char* kFileAvailable =
    "Your file is available under the Orvella Media Server\nUse your controller to access it.";
inline constexpr const char* kDeviceDisconnected = "Device Disconnected";
inline constexpr const char* kHighResolutionTitle = "High screen resolution";
// The two adjacent literals are joined by the compiler into one string, with nothing added between
// them.
inline constexpr const char* kHighResolution =
    "Your screen resolution exceeds the maximun supported resolution.Parts of your screen may "
    "not be visible";
inline constexpr const char* kSharedFileTitle = "Orvella RadodAzudid";
inline constexpr const char* kAlreadyShared = "File is already shared";
// The leading newline puts the mode on a line of its own when this text is appended to another;
// kPresentationMode and kTooltipPlayingOn start the same way.
inline constexpr const char* kVideoMode = "\nVideo Mode";
inline constexpr const char* kPresentationMode = "\nPresentation Mode";
inline constexpr const char* kTooltip = "Orvella";
// %1 is a positional placeholder in Qt's QString::arg style; the embedded newline splits the
// tooltip over two lines.
inline constexpr const char* kTooltipConnected = "Orvella\nDevice Connected: %1";

// The tray menu.
inline constexpr const char* kMenuOptions = "Orvella Options";
inline constexpr const char* kMenuFullScreen = "Full Screen";
inline constexpr const char* kMenuOptimize = "Optimize for video";
inline constexpr const char* kMenuAudio = "Use Audio";
inline constexpr const char* kMenuDisplay = "Use Display Screen";
inline constexpr const char* kMenuStopStreaming = "Stop Streaming";
inline constexpr const char* kMenuExit = "Exit";

// Playing on a TV.
inline constexpr const char* kMenuPlayOn = "Play on";
inline constexpr const char* kMenuSearchAgain = "Search again";
inline constexpr const char* kMenuNoRenderers = "No TV found";
// %1 is filled with a single value, in the same placeholder style as kTooltipConnected.
inline constexpr const char* kMenuStopOn = "Stop on %1";
inline constexpr const char* kMenuVolume = "Volume";
inline constexpr const char* kMenuMute = "Mute";
inline constexpr const char* kTooltipPlayingOn = "\nPlaying on %1";
inline constexpr const char* kPlayingTitle = "Playing on TV";
inline constexpr const char* kPlayingOn = "Orvella plays on %1.";
inline constexpr const char* kPlayFailedTitle = "Cannot play on TV";
// Two placeholders, filled in order: %1 first, then %2; kPlayEnded takes the same pair.
inline constexpr const char* kPlayFailed = "Orvella could not play on %1: %2.";
inline constexpr const char* kPlayEndedTitle = "Stopped playing on TV";
inline constexpr const char* kPlayEnded = "Orvella no longer plays on %1: %2.";
inline constexpr const char* kPlayNoteTitle = "Playing on %1";
// A whole sentence used as a label, unlike the short menu items above it.
inline constexpr const char* kPlayOnLast = "When Orvella starts, play on the last TV";

// The options sheet.
inline constexpr const char* kSheetCaption = "Orvella Properties";
inline constexpr const char* kGeneralPage = "General";
inline constexpr const char* kStreamGroup = "Stream Properties";
inline constexpr const char* kScreenGroup = "Screen";
inline constexpr const char* kControlGroup = "Control";
inline constexpr const char* kShowOptions = "Show this dialog when Orvella starts";
inline constexpr const char* kStartup = "Start Orvella when I log in";
inline constexpr const char* kDisableAero = "Disable Aero (Better performance)";
inline constexpr const char* kUseAudio = "Use Audio";
// Adjacent literals join into one text; the escaped quotes show Sound in quotation marks.
inline constexpr const char* kSoundItemNote =
    "Speakers and receivers also find \"Sound\", the computer's sound on its own; "
    "it plays only while Use Audio is on.";
inline constexpr const char* kUseDisplay = "Use Display Screen";
inline constexpr const char* kFullScreen = "Full Screen";
inline constexpr const char* kSelectPortion = "Select Screen Portion";
inline constexpr const char* kLetterbox = "Add Letterbox";
inline constexpr const char* kOptimizeForVideo = "Optimize for Video";
inline constexpr const char* kAspectRatio = "Aspect Ratio";
// kAspect43, kAspect169 and kAspectNone are the labels of the aspect ratio choices.
inline constexpr const char* kAspect43 = "4:3";
inline constexpr const char* kAspect169 = "16:9";
inline constexpr const char* kAspectNone = "None";
inline constexpr const char* kStartSharing = "Start Sharing";
// Same text as kMenuStopStreaming, kept as a separate constant for the sheet.
inline constexpr const char* kStopStreaming = "Stop Streaming";
inline constexpr const char* kStopSharing = "Stop Sharing";

// Without a tray: what closing the options window means.
inline constexpr const char* kNoTrayQuestion =
    "This desktop shows no tray icons, so Orvella has no icon to come back to.\n"
    "Keep sharing in the background? Start Orvella again to open its options.";
// kKeepSharing and kExitProgram are the labels of the two answers to kNoTrayQuestion.
inline constexpr const char* kKeepSharing = "Keep Sharing";
inline constexpr const char* kExitProgram = "Exit Orvella";

} // namespace texts
