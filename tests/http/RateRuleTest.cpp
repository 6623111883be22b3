/*
 * Drives a source's GetNextBuffer through scripted runs of clean reads and resends, and checks how
 * it moves the configured netpercent. The fixture registers a listener that counts change
 * notifications and captures debug text under a mutex, so each test can check the share, the
 * notifications and the messages together. Every chunk the source reads is ten bytes long.
 */
#include "config/CConfig.h"
#include "http/CHTTPBaseSource.h"
#include "http/TestSettings.h"
#include "platform/DebugOutput.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

class TenBytes : public CHTTPBaseSource {
protected:
    void ReadChunk() override { output.length = 10; }
};

class NotifyCounter : public IConfigEvents {
public:
    void OnConfigChanged() override { ++count; }
    std::atomic<int> count{0};
};

class RateRule : public ::testing::Test {
protected:
    void SetUp() override {
        GetConfig()->AddListener("RateRuleTest", &notified);
        SetDebugCapture([this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        });
    }
    void TearDown() override {
        // Clearing the capture first keeps the callback, which holds this fixture, from running
        // after texts and mutex are gone.
        SetDebugCapture({});
        GetConfig()->RemoveListener("RateRuleTest");
    }
    void Read(int n) {
        SendBuffer b;
        for (int i = 0; i < n; ++i) {
            source.GetNextBuffer(b, false);
        }
    }
    void Resend(int n) {
        SendBuffer b;
        for (int i = 0; i < n; ++i) {
            source.GetNextBuffer(b, true);
        }
    }
    int Count(const std::string& text) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    TenBytes source;
    NotifyCounter notified;
    std::mutex mutex;
    std::vector<std::string> texts;
};

TEST_F(RateRule, HundredCleanChunksRaiseTheShareByOne) {
    GetConfig()->netpercent = 6;
    Read(99);
    // 99 clean chunks are one short of the window, so the share must not move yet.
    EXPECT_EQ(GetConfig()->netpercent, 6u);
    Read(1);
    EXPECT_EQ(GetConfig()->netpercent, 7u);
    EXPECT_EQ(notified.count, 1);
    EXPECT_EQ(Count("increasing datarate\n"), 1);
}

TEST_F(RateRule, AtTheTopNothingChangesButTheWindowRestarts) {
    GetConfig()->netpercent = 12;
    // Three full windows at 12 must neither raise the share nor notify any listener.
    Read(300);
    EXPECT_EQ(GetConfig()->netpercent, 12u);
    EXPECT_EQ(notified.count, 0);
}

TEST_F(RateRule, MoreThanOneResendInFiveLowersTheShareByTwo) {
    struct Row {
        int resends;
        uint32_t before;
        uint32_t after;
    };
    // Each row: 21 resends in 100 take 8 to 6, exactly 20 (one in five) leave 8 alone, 2 stays 2
    // and 3 falls to 1.
    for (const Row row : {Row{21, 8, 6}, Row{20, 8, 8}, Row{21, 2, 2}, Row{21, 3, 1}}) {
        // A fresh source per row keeps any window from carrying over from the row before.
        TenBytes fresh;
        GetConfig()->netpercent = row.before;
        SendBuffer b;
        for (int i = 0; i < 100 - row.resends; ++i) {
            fresh.GetNextBuffer(b, false);
        }
        for (int i = 0; i < row.resends; ++i) {
            fresh.GetNextBuffer(b, true);
        }
        // These extra clean reads bring the clean count to 100, for example 79 + 21 when there are
        // 21 resends.
        for (int i = 0; i < row.resends; ++i) {
            fresh.GetNextBuffer(b, false);
        }
        EXPECT_EQ(GetConfig()->netpercent, row.after)
            << row.resends << " resends from " << row.before;
    }
    EXPECT_EQ(Count("Resending frame 10\n"), 4 * 21 - 1);
}

TEST_F(RateRule, SecondResendAfterAnIncreaseLowersAtOnce) {
    GetConfig()->netpercent = 6;
    Read(100);
    ASSERT_EQ(GetConfig()->netpercent, 7u);
    Resend(1);
    EXPECT_EQ(GetConfig()->netpercent, 7u);
    // One resend right after the raise leaves 7; the second is expected to take it straight down
    // by two to 5.
    Resend(1);
    EXPECT_EQ(GetConfig()->netpercent, 5u);
    EXPECT_EQ(Count("decreasing datarate\n"), 1);
}

} // namespace
