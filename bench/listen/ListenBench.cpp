// listen_bench [seconds-per-form]
//
// For each sound form: one listener on CSoundHub (capture of the default sink's monitor,
// the form's encoder, the listener's queue, read as the server would) for the given time,
// processor time of this process; then ffmpeg capturing the same monitor and encoding the
// same form into a pipe we drain, processor time of that process. Prints both and the ratio.
// Asserts nothing.

#include "bench/common/BenchSupport.h"
#include "pipeline/CSoundHub.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// ffmpeg's output options for the same form.
std::vector<std::string> PeerOutput(SoundForm form) {
    switch (form) {
    case SoundForm::Lpcm:
        return {"-f", "s16be"};
    case SoundForm::Wav:
        return {"-f", "wav"};
    case SoundForm::Mp3:
        return {"-c:a", "libmp3lame", "-b:a", "320k", "-reservoir", "0", "-f", "mp3"};
    case SoundForm::Aac:
        return {"-c:a", "aac", "-b:a", "256k", "-f", "adts"};
    case SoundForm::Flac:
        return {"-c:a", "flac", "-frame_size", "1152", "-f", "flac"};
    }
    return {};
}

double OurCpu(SoundForm form, double seconds, size_t& bytes) {
    CSoundHub hub;
    auto listener = hub.Open(form);
    if (!listener) {
        return -1;
    }
    std::vector<uint8_t> got;
    const double cpu0 = bench::ProcessCpuSeconds();
    const double end = bench::Now() + seconds;
    while (bench::Now() < end) {
        got.clear();
        listener->Read(got, 50);
        bytes += got.size();
    }
    return bench::ProcessCpuSeconds() - cpu0;
}

double PeerCpu(SoundForm form, double seconds, size_t& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return -1;
    }
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin",          "-v",  "error", "-f",  "pulse", "-fragment_size", "3840",
        "-i",     "@DEFAULT_MONITOR@", "-ar", "48000", "-ac", "2"};
    for (const std::string& a : PeerOutput(form)) {
        args.push_back(a);
    }
    args.push_back("pipe:1");
    bench::ChildFds child;
    child.stdoutFd = fds[1];
    const pid_t pid = bench::Spawn(args, child);
    ::close(fds[1]);
    if (pid <= 0) {
        ::close(fds[0]);
        return -1;
    }
    // Past ffmpeg's start-up, then the window.
    char buf[65536];
    const double warm = bench::Now() + 1.0;
    while (bench::Now() < warm && ::read(fds[0], buf, sizeof buf) > 0) {
    }
    const double cpu0 = bench::PidCpuSeconds(pid);
    const double end = bench::Now() + seconds;
    ssize_t n = 0;
    while (bench::Now() < end && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
        bytes += static_cast<size_t>(n);
    }
    const double cpu = bench::PidCpuSeconds(pid) - cpu0;
    bench::Stop(pid);
    ::close(fds[0]);
    return cpu;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    // Sound to encode: a tone played on the computer for the whole run (encoders spend
    // little on silence).
    const pid_t tone = bench::Spawn({"ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
                                     "-i", "sine=frequency=1000:sample_rate=48000", "-ac", "2",
                                     "-f", "pulse", "default"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("%-5s %12s %12s %12s %12s %8s\n", "form", "ours cpu %", "ours kB/s", "ffmpeg cpu %",
                "ffmpeg kB/s", "ratio");
    for (SoundForm form : kSoundForms) {
        size_t ourBytes = 0;
        size_t peerBytes = 0;
        const double ours = OurCpu(form, seconds, ourBytes);
        const double peer = PeerCpu(form, seconds, peerBytes);
        std::printf("%-5s %12.2f %12.1f %12.2f %12.1f %8.2f\n", InfoOf(form).key,
                    100 * ours / seconds, ourBytes / seconds / 1000, 100 * peer / seconds,
                    peerBytes / seconds / 1000, peer > 0 ? ours / peer : 0.0);
    }
    bench::Stop(tone);
    return 0;
}
