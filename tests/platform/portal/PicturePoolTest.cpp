#include "platform/portal/PicturePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(PicturePool, APictureComesBackOnlyWhenItsLastHolderDropsIt) {
    PicturePool pool(2);
    std::shared_ptr<ScreenPicture> a = pool.Take();
    std::shared_ptr<ScreenPicture> b = pool.Take();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool.Take(), nullptr); // both held

    std::shared_ptr<const ScreenPicture> reader = a; // a second holder
    ScreenPicture* const first = a.get();
    a.reset();
    EXPECT_EQ(pool.Take(), nullptr); // the reader still holds it
    reader.reset();
    std::shared_ptr<ScreenPicture> again = pool.Take();
    EXPECT_EQ(again.get(), first);
}

TEST(PicturePool, APictureMayOutliveItsPool) {
    std::shared_ptr<ScreenPicture> kept;
    {
        PicturePool pool(1);
        kept = pool.Take();
        ASSERT_TRUE(kept);
        kept->pixels.assign(64, 7);
    }
    EXPECT_EQ(kept->pixels, std::vector<uint8_t>(64, 7));
}

// One producer fills pictures and publishes the newest; readers on other threads take it
// and hold it a while. A picture written while a reader holds it shows as a reader seeing
// its picture change under it. (The ordering itself is for the thread sanitizer to check.)
TEST(PicturePool, TheProducerNeverWritesAPictureAReaderHolds) {
    PicturePool pool(4);
    std::mutex mutex;
    std::shared_ptr<const ScreenPicture> latest;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                std::shared_ptr<const ScreenPicture> p;
                {
                    std::lock_guard lock(mutex);
                    p = latest;
                }
                if (!p) {
                    std::this_thread::yield();
                    continue;
                }
                const uint64_t seq = p->sequence;
                for (int pass = 0; pass < 20; ++pass) {
                    for (uint8_t v : p->pixels) {
                        if (v != static_cast<uint8_t>(seq)) {
                            ++torn;
                            break;
                        }
                    }
                }
                ++reads;
            }
        });
    }
    uint64_t sequence = 0;
    int dropped = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((reads < 2000 || sequence < 2000) && std::chrono::steady_clock::now() < until) {
        std::shared_ptr<ScreenPicture> p = pool.Take();
        if (!p) {
            ++dropped; // every picture held: this one is dropped, as the stream does
            std::this_thread::yield();
            continue;
        }
        p->sequence = ++sequence;
        p->pixels.assign(4096, static_cast<uint8_t>(sequence));
        std::lock_guard lock(mutex);
        latest = std::move(p);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(sequence, 0u);
    EXPECT_EQ(torn.load(), 0) << "after " << sequence << " pictures, " << dropped << " dropped";
}

} // namespace
