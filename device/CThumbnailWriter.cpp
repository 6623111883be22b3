/*
 * Writes a screen image as a reduced JPEG: the image is shrunk by kDivisor in each dimension with
 * libyuv's box filter, encoded by TurboJPEG with 4:2:0 chroma subsampling at kQuality, written to
 * a temporary file, then renamed onto the target path. The unique_ptr wrappers free the TurboJPEG
 * handle and buffer and close the file on every return.
 */
#include "device/CThumbnailWriter.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

bool CThumbnailWriter::Write(const ScreenImage& image, const std::string& path) {
    // Integer division: an image narrower or shorter than kDivisor pixels gives 0 and is rejected
    // below.
    const int width = image.width / kDivisor;
    const int height = image.height / kDivisor;
    // The stride must hold 4 bytes per pixel and the buffer must cover stride × height bytes, so
    // the scaler reads within the pixels.
    if (width <= 0 || height <= 0 || image.stride < image.width * 4 ||
        image.pixels.size() < static_cast<size_t>(image.stride) * image.height) {
        return false;
    }
    std::vector<uint8_t> small(static_cast<size_t>(width) * height * 4);
    if (libyuv::ARGBScale(image.pixels.data(), image.stride, image.width, image.height,
                          small.data(), width * 4, width, height, libyuv::kFilterBox) != 0) {
        return false;
    }
    TjHandle compressor(tjInitCompress());
    if (!compressor) {
        return false;
    }
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    // libyuv's ARGB lies in memory as B, G, R, A, which TJPF_BGRX reads with the fourth byte
    // ignored; with raw null and no flags TurboJPEG allocates the output buffer.
    int rc = tjCompress2(compressor.get(), small.data(), width, width * 4, height, TJPF_BGRX, &raw,
                         &size, TJSAMP_420, kQuality, 0);
    // The buffer is wrapped before rc is checked, so it is freed on the failure paths too.
    TjBuffer jpeg(raw);
    if (rc != 0 || !jpeg || size == 0) {
        return false;
    }
    // The process id in the temporary name keeps two processes from writing the same file.
    const std::string temp = path + ".part" + std::to_string(::getpid());
    {
        FilePtr file(std::fopen(temp.c_str(), "wb"));
        if (!file) {
            return false;
        }
        bool ok = std::fwrite(jpeg.get(), 1, size, file.get()) == size;
        ok = std::fflush(file.get()) == 0 && ok;
        if (!ok) {
            // The file is closed before it is removed.
            file.reset();
            std::remove(temp.c_str());
            return false;
        }
    }
    // On failure the temporary file is removed and any earlier file at path stays as it was.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
