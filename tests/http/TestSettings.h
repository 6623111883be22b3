#pragma once

#include "config/CConfig.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string>

// Gives the test process a settings folder of its own (tests run in parallel under one
// HOME), with the installed default settings, the server on port 0 and a few extra device
// profiles that select unusual stream types and answer forms by User-Agent.
class PrivateSettings : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/ovhttp.XXXXXX";
        folder_ = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        std::ifstream in(std::string(OV_DATA_DIR) + "/OVConfig.ovx", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        Replace(text, "port=\"8213\"", "port=\"0\"");
        Replace(text, "</Devices>",
                Device("PassThrough", "10", "1") + Device("EmptyMux", "1", "4") +
                    Device("FixedLength", "1", "1", " length=\"fixed\"") +
                    Device("NoLength", "1", "1", " length=\"none\"") +
                    Device("AutoLength", "1", "1", "") + Device("NoDlna", "1", "1", " dlna=\"0\"") +
                    Device("DlnaAlways", "1", "1", " dlnaheaders=\"1\" form=\"192\"") +
                    Device("Ac3Sound", "1", "1", "", " codec=\"ac3\"") + "</Devices>");
        const std::string dir = folder_ + "/Quillonet/Orvella/";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "OVConfig.ovx", std::ios::binary) << text;
        ASSERT_TRUE(GetConfig()->IsLoaded()) << GetConfig()->LoadError();
    }
    void TearDown() override {
        DestroyConfig();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    static void Replace(std::string& text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        if (at != std::string::npos) {
            text.replace(at, from.size(), to);
        }
    }
    // A profile named `name`, chosen by the agent name + "Agent".
    // `http` and `audio` add attributes to its http and audio elements.
    static std::string Device(const std::string& name, const std::string& videoType,
                              const std::string& muxType, const std::string& http = "",
                              const std::string& audio = "") {
        return "<Device name=\"" + name +
               "\"><source interval=\"30\" queuesize=\"30\" sidebar=\"0\" topbar=\"0\"/>"
               "<video type=\"" +
               videoType +
               "\" bitrate=\"4000000\" highbitrate=\"8000000\" "
               "lowbitrate=\"1500000\" iptvbitrate=\"6000000\"/>"
               "<audio type=\"1\" bitrate=\"128000\" samplerate=\"48000\" samplesize=\"16\"" +
               audio +
               "/>"
               "<mux type=\"" +
               muxType + "\"/><http agent=\"" + name + "Agent\" mime=\"video/vnd.dlna.mpeg-tts\"" +
               http +
               "/>"
               "</Device>";
    }

    std::string folder_;
};

inline ::testing::Environment* const g_privateSettings =
    ::testing::AddGlobalTestEnvironment(new PrivateSettings);
