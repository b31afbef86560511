// Capture to a file: 200,000 frames sent as fast as a raw socket can send them over a veth pair (in
// a network namespace of the bench's own) and captured on the far end by tcpdump -w, the baseline,
// then by the Ethernet trace (a child process running the library's stream trace on its event
// loop, writing through stdio) and by the field tool (ruzdiag capture, standard pcap), in the
// same run. Reports frames captured (and so dropped) and CPU time per captured frame of the
// capturing process, and their ratios to tcpdump's.
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ruzovivirevo/ethertrace.h>
#include <ulkcsock.h>

#include "packetbench.h"

namespace {

using namespace packetbench;

constexpr long kFrames = 200000;
constexpr char kIf[] = "cb1";

struct Run {
    long captured = 0;
    double cpu = 0;  // seconds, user + system, of the capturing process
    double ns_per_frame() const { return captured ? cpu * 1e9 / static_cast<double>(captured) : 0; }
};

// Records in a pcap file of either record format.
long count_records(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) die(path.c_str());
    uint32_t fh[6];
    long n = 0;
    if (std::fread(fh, sizeof fh, 1, f) == 1) {
        const long rec = fh[0] == 0xa1b2cd34 ? 24 : 16;
        uint8_t h[24];
        while (std::fread(h, static_cast<size_t>(rec), 1, f) == 1) {
            uint32_t cap;
            std::memcpy(&cap, h + 8, 4);
            if (std::fseek(f, cap, SEEK_CUR) != 0) break;
            ++n;
        }
    }
    std::fclose(f);
    return n;
}

void send_burst(int fd) {
    const std::vector<uint8_t> f = frame64(0x88b5);
    for (long i = 0; i < kFrames; ++i) {
        while (send(fd, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) {
            if (errno != ENOBUFS && errno != EAGAIN) die("send");
        }
    }
}

double cpu_of(const rusage &ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Waits for the child's ready byte on fd, sends the burst, lets the capture drain, stops the
// child with SIGINT and takes its CPU time.
double drive(pid_t pid, int ready_fd, int sender, const char *ready_text) {
    std::string seen;
    char c;
    while (seen.find(ready_text) == std::string::npos && read(ready_fd, &c, 1) == 1) seen += c;
    if (seen.find(ready_text) == std::string::npos) die("capture did not start");
    usleep(200000);
    send_burst(sender);
    usleep(500000);
    kill(pid, SIGINT);
    int status;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status)) die("capture child");
    close(ready_fd);
    return cpu_of(ru);
}

volatile sig_atomic_t g_stop;

struct Trace {
    FILE *out;
    int closed;
};

int trace_write(void *ctx, const void *data, int len, int) {
    return static_cast<int>(std::fwrite(data, 1, static_cast<size_t>(len), static_cast<Trace *>(ctx)->out));
}

void trace_closed(csock *, void *ctx) { static_cast<Trace *>(ctx)->closed = 1; }

// Runs child(ready_fd) in a forked process that captures into path and says ready_text on
// ready_fd once it listens; drives the burst through it and reads back what it captured.
template <class Child>
Run capture_run(int sender, const std::string &path, const char *ready_text, Child child) {
    int p[2];
    if (pipe(p) != 0) die("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        child(p[1]);
        _exit(127);
    }
    close(p[1]);
    Run r;
    r.cpu = drive(pid, p[0], sender, ready_text);
    r.captured = count_records(path);
    return r;
}

Run library_run(int sender, const std::string &path) {
    return capture_run(sender, path, "ready", [&](int ready) {
        struct sigaction sa{};
        sa.sa_handler = [](int) { g_stop = 1; };
        sigaction(SIGINT, &sa, nullptr);
        Trace t{std::fopen(path.c_str(), "wb"), 0};
        csock *s = ethertrace_csock(kIf, nullptr, trace_write, trace_closed, &t);
        if (!s || !t.out) _exit(1);
        if (write(ready, "ready", 5) != 5) _exit(1);
        while (!g_stop && !t.closed) csock_select();
        if (!t.closed) csock_fastclose(s);
        std::fclose(t.out);
        _exit(0);
    });
}

// The field tool beside this bench in the build tree.
std::string ruzdiag_path() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("readlink /proc/self/exe");
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    return dir.substr(0, dir.rfind('/')) + "/tools/ruzdiag/ruzdiag";
}

Run ruzdiag_run(int sender, const std::string &path) {
    const std::string bin = ruzdiag_path();
    return capture_run(sender, path, "listening on", [&](int ready) {
        dup2(ready, 2);
        execl(bin.c_str(), bin.c_str(), "capture", kIf, path.c_str(), static_cast<char *>(nullptr));
    });
}

Run tcpdump_run(int sender, const std::string &path) {
    return capture_run(sender, path, "listening on", [&](int ready) {
        dup2(ready, 2);
        execlp("tcpdump", "tcpdump", "-n", "-i", kIf, "-s", "2048", "-w", path.c_str(), static_cast<char *>(nullptr));
    });
}

}  // namespace

int main() {
    private_veth("cb0", kIf);
    usleep(500000);  // carriers up
    const int sender = raw_socket("cb0", 0);
    const std::string dir = "/tmp/bench_capture." + std::to_string(getpid());
    run("mkdir -p " + dir);
    std::printf("capture: %ld frames of 64 bytes over veth into a file\n", kFrames);
    const Run base = tcpdump_run(sender, dir + "/tcpdump.pcap");
    const Run lib = library_run(sender, dir + "/trace.pcap");
    const Run tool = ruzdiag_run(sender, dir + "/ruzdiag.pcap");
    run("rm -rf " + dir);
    const auto show = [](const char *name, const Run &r) {
        std::printf("  %-26s captured %7ld  dropped %7ld  %7.0f ns CPU/frame\n", name, r.captured, kFrames - r.captured,
                    r.ns_per_frame());
    };
    show("tcpdump -w (baseline)", base);
    show("ethertrace stream", lib);
    show("ruzdiag capture", tool);
    const auto ratios = [&](const char *name, const Run &r) {
        std::printf("  ratio frames captured %s/tcpdump: %.3f\n", name,
                    base.captured ? static_cast<double>(r.captured) / static_cast<double>(base.captured) : 0.0);
        std::printf("  ratio CPU per frame %s/tcpdump:   %.2f\n", name,
                    base.ns_per_frame() > 0 ? r.ns_per_frame() / base.ns_per_frame() : 0.0);
    };
    ratios("library", lib);
    ratios("ruzdiag", tool);
    return 0;
}
