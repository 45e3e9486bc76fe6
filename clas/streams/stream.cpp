#include "clas/streams/stream.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/gnss_time.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/codecs/solution_out.h"
#include "clas/streams/external_program.h"
#include "clas/streams/stream_download.h"
#include "clas/streams/stream_file.h"
#include "clas/streams/stream_ntrip.h"
#include "clas/streams/stream_serial.h"
#include "clas/streams/stream_tcp.h"

namespace korvane::clas {

namespace {

constexpr int kActiveMs = 200;
constexpr int kMaxHexBytes = 256;
constexpr int kMaxWaitMs = 3000;

StreamOptions& options() { return engine_state().stream.options; }

using Guard = std::lock_guard<std::recursive_mutex>;

// The new window's rate, in 64-bit arithmetic: bytes x 8000 passes 32 bits above 537 kB.
int window_rate(uint32_t bytes, uint32_t mark, uint32_t elapsed_ms) {
    if (elapsed_ms == 0) return 0;
    uint64_t rate = static_cast<uint64_t>(bytes - mark) * 8000u / elapsed_ms;
    return static_cast<int>(std::min<uint64_t>(rate, INT32_MAX));
}

void close_port(stream_ctl_t* stream) {
    switch (stream->type) {
        case STR_FILE:
            closefile(static_cast<file_stream_t*>(stream->port));
            break;
        case STR_FTP:
        case STR_HTTP:
            closeftp(static_cast<download_ctl_t*>(stream->port));
            break;
        case STR_SERIAL:
            closeserial(static_cast<serial_port_t*>(stream->port));
            break;
        case STR_TCPSVR:
            closetcpsvr(static_cast<tcp_server_t*>(stream->port));
            break;
        case STR_TCPCLI:
            closetcpcli(static_cast<tcp_client_t*>(stream->port));
            break;
        case STR_NTRIPSVR:
        case STR_NTRIPCLI:
            closentrip(static_cast<ntrip_conn_t*>(stream->port));
            break;
        default:
            break;
    }
}

}  // namespace

int strinitcom() {
    trace_log(3, "strinitcom:\n");
    // Sockets need no start-up here; a peer that goes away must give an error, not end us.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void strinit(stream_ctl_t* stream) {
    trace_log(3, "strinit:\n");
    stream->type = stream->mode = stream->state = 0;
    stream->in_bytes = stream->out_bytes = 0;
    stream->in_rate = stream->out_rate = 0;
    stream->rate_tick = stream->active_tick = 0;
    stream->in_mark = stream->out_mark = 0;
    stream->port = nullptr;
    stream->path[0] = stream->message[0] = '\0';
}

int stropen(stream_ctl_t* stream, int type, int mode, const char* path) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(3, "stropen: type=%d mode=%d path=%s\n", type, mode, shown);
    Guard guard(stream->lock);
    stream->type = type;
    stream->mode = mode;
    std::snprintf(stream->path, sizeof stream->path, "%s", path);
    stream->in_bytes = stream->out_bytes = 0;
    stream->in_rate = stream->out_rate = 0;
    stream->in_mark = stream->out_mark = 0;
    stream->rate_tick = tick_ms();
    stream->message[0] = '\0';
    stream->port = nullptr;
    bool has_port_kind = true;
    switch (type) {
        case STR_FILE:
            stream->port = openfile(path, mode, stream->message);
            break;
        case STR_FTP:
        case STR_HTTP:
            stream->port = openftp(path, type, stream->message);
            break;
        case STR_TCPSVR:
            stream->port = opentcpsvr(path, stream->message);
            break;
        case STR_TCPCLI:
            stream->port = opentcpcli(path, stream->message);
            break;
        case STR_NTRIPSVR:
            stream->port = openntrip(path, 0, stream->message);
            break;
        case STR_NTRIPCLI:
            stream->port = openntrip(path, 1, stream->message);
            break;
        case STR_SERIAL:
            stream->port = openserial(path, mode, stream->message);
            break;
        default:
            has_port_kind = false;
            break;
    }
    if (!has_port_kind) {
        stream->state = 0;
        return 1;
    }
    stream->state = stream->port ? 1 : -1;
    return stream->port ? 1 : 0;
}

void strclose(stream_ctl_t* stream) {
    Guard guard(stream->lock);
    if (stream->port) {
        close_port(stream);
    } else {
        trace_log(2, "no port to close stream: type=%d\n", stream->type);
    }
    trace_log(3, "strclose: type=%d mode=%d\n", stream->type, stream->mode);
    stream->type = stream->mode = stream->state = 0;
    stream->in_rate = stream->out_rate = 0;
    stream->path[0] = stream->message[0] = '\0';
    stream->port = nullptr;
}

int strread(stream_ctl_t* stream, uint8_t* buff, int n) {
    trace_log(4, "strread: n=%d\n", n);
    Guard guard(stream->lock);
    if (!(stream->mode & STR_MODE_R) || !stream->port) return 0;
    int nr = 0;
    switch (stream->type) {
        case STR_FILE:
            nr = readfile(static_cast<file_stream_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_FTP:
        case STR_HTTP:
            nr = readftp(static_cast<download_ctl_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_SERIAL:
            nr = readserial(static_cast<serial_port_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_TCPSVR:
            nr = readtcpsvr(static_cast<tcp_server_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_TCPCLI:
            nr = readtcpcli(static_cast<tcp_client_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_NTRIPCLI:
            nr = readntrip(static_cast<ntrip_conn_t*>(stream->port), buff, n, stream->message);
            break;
        default:
            break;
    }
    uint32_t now = tick_ms();
    if (nr > 0) {
        stream->in_bytes += static_cast<uint32_t>(nr);
        stream->active_tick = now;
    }
    uint32_t elapsed = now - stream->rate_tick;
    if (tick_diff_ms(now, stream->rate_tick) >= options().rate_window) {
        stream->in_rate = window_rate(stream->in_bytes, stream->in_mark, elapsed);
        stream->in_mark = stream->in_bytes;
        stream->rate_tick = now;
    }
    return nr;
}

int strwrite(stream_ctl_t* stream, const uint8_t* buff, int n) {
    trace_log(3, "strwrite: n=%d\n", n);
    Guard guard(stream->lock);
    if (!(stream->mode & STR_MODE_W) || !stream->port) return 0;
    int ns = 0;
    switch (stream->type) {
        case STR_FILE:
            ns = writefile(static_cast<file_stream_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_SERIAL:
            ns = writeserial(static_cast<serial_port_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_TCPSVR:
            ns = writetcpsvr(static_cast<tcp_server_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_TCPCLI:
            ns = writetcpcli(static_cast<tcp_client_t*>(stream->port), buff, n, stream->message);
            break;
        case STR_NTRIPSVR:
        case STR_NTRIPCLI:
            ns = writentrip(static_cast<ntrip_conn_t*>(stream->port), buff, n, stream->message);
            break;
        default:
            break;
    }
    uint32_t now = tick_ms();
    if (ns > 0) {
        stream->out_bytes += static_cast<uint32_t>(ns);
        stream->active_tick = now;
    }
    uint32_t elapsed = now - stream->rate_tick;
    if (tick_diff_ms(now, stream->rate_tick) > options().rate_window) {
        stream->out_rate = window_rate(stream->out_bytes, stream->out_mark, elapsed);
        stream->out_mark = stream->out_bytes;
        stream->rate_tick = now;
    }
    return ns;
}

int strstat(stream_ctl_t* stream, char* msg) {
    trace_log(4, "strstat:\n");
    Guard guard(stream->lock);
    if (msg) text_print(msg, 1024, "%s", stream->message);
    if (!stream->port) return stream->state;
    if (stream->type == STR_FTP || stream->type == STR_HTTP) {
        int state = static_cast<download_ctl_t*>(stream->port)->state.load();
        if (state == 1 || state == 2) return 3;
        if (state == 3) return -1;
    }
    int link = 2;
    switch (stream->type) {
        case STR_SERIAL:
            link = stateserial(static_cast<serial_port_t*>(stream->port));
            break;
        case STR_TCPSVR:
            link = statetcpsvr(static_cast<tcp_server_t*>(stream->port));
            break;
        case STR_TCPCLI:
            link = statetcpcli(static_cast<tcp_client_t*>(stream->port));
            break;
        case STR_NTRIPSVR:
        case STR_NTRIPCLI:
            link = statentrip(static_cast<ntrip_conn_t*>(stream->port));
            break;
        default:
            break;
    }
    if (link != 2) return link;
    return tick_diff_ms(tick_ms(), stream->active_tick) <= kActiveMs ? 3 : 2;
}

void strsum(stream_ctl_t* stream, int* inb, int* inr, int* outb, int* outr) {
    trace_log(4, "strsum:\n");
    Guard guard(stream->lock);
    if (inb) *inb = static_cast<int>(stream->in_bytes);
    if (inr) *inr = stream->in_rate;
    if (outb) *outb = static_cast<int>(stream->out_bytes);
    if (outr) *outr = stream->out_rate;
}

void strsetopt(const int* opt) {
    trace_log(3, "strsetopt: opt=%d %d %d %d %d %d %d %d\n", opt[0], opt[1], opt[2], opt[3], opt[4], opt[5],
              opt[6], opt[7]);
    StreamOptions& o = options();
    o.toinact = opt[0] > 0 && opt[0] < 1000 ? 1000 : opt[0];
    o.tirecon = std::max(opt[1], 1000);
    o.rate_window = std::max(opt[2], 100);
    o.buffer_size = std::max(opt[3], 4096);
    o.swap_margin = std::max(opt[4], 0);
}

void strsettimeout(stream_ctl_t* stream, int toinact, int tirecon) {
    trace_log(3, "strsettimeout: toinact=%d tirecon=%d\n", toinact, tirecon);
    Guard guard(stream->lock);
    if (!stream->port) return;
    tcp_client_t* client = nullptr;
    if (stream->type == STR_TCPCLI) client = static_cast<tcp_client_t*>(stream->port);
    if (stream->type == STR_NTRIPSVR || stream->type == STR_NTRIPCLI) {
        client = static_cast<ntrip_conn_t*>(stream->port)->tcp;
    }
    if (client) {
        client->toinact = toinact;
        client->tirecon = tirecon;
    }
}

void strsetdir(const char* dir) {
    trace_log(3, "strsetdir: dir=%s\n", dir);
    std::snprintf(engine_state().stream.download_dir, sizeof engine_state().stream.download_dir, "%s", dir);
}

void strsetproxy(const char* addr) {
    trace_log(3, "strsetproxy: addr=%s\n", redact_credentials(addr ? addr : "").c_str());
    std::snprintf(engine_state().stream.proxy, sizeof engine_state().stream.proxy, "%s", addr);
}

void strsendnmea(stream_ctl_t* stream, const double* pos) {
    trace_log(3, "strsendnmea: pos=%.3f %.3f %.3f\n", pos[0], pos[1], pos[2]);
    solution_t sol{};
    sol.time = utc_to_gpst(time_now());
    for (int i = 0; i < 3; i++) sol.rr[i] = pos[i];
    sol.stat = SOLQ_SINGLE;
    char buff[1024];
    int n = outnmea_gga(buff, sizeof buff, &sol);
    if (n > 0) strwrite(stream, reinterpret_cast<const uint8_t*>(buff), n);
}

int gen_hex(const char* msg, uint8_t* buff) {
    trace_log(4, "gen_hex: msg=%s\n", msg);
    int n = 0;
    const char* p = msg;
    while (n < kMaxHexBytes) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        char* end = nullptr;
        unsigned long v = std::strtoul(p, &end, 16);
        if (end == p || (*end && *end != ' ' && *end != '\t') || v > 0xFF) break;
        buff[n++] = static_cast<uint8_t>(v);
        p = end;
    }
    return n;
}

void strsendcmd(stream_ctl_t* stream, const char* cmd) {
    trace_log(3, "strsendcmd: cmd=%s\n", cmd);
    Guard guard(stream->lock);
    const char* p = cmd;
    while (*p) {
        size_t len = std::strcspn(p, "\r\n");
        std::string line(p, len);
        p += len;
        while (*p == '\r' || *p == '\n') p++;
        if (line.empty() || line[0] == '#') continue;
        if (line.starts_with("!WAIT")) {
            int ms = 100;
            std::sscanf(line.c_str() + 5, "%d", &ms);
            sleep_ms(std::clamp(ms, 0, kMaxWaitMs));
        } else if (line.starts_with("!UBX")) {
            uint8_t buff[1024];
            int n = gen_ubx(line.c_str() + 4, buff);
            if (n > 0) strwrite(stream, buff, n);
        } else if (line.starts_with("!HEX")) {
            uint8_t buff[kMaxHexBytes];
            int n = gen_hex(line.c_str() + 4, buff);
            if (n > 0) strwrite(stream, buff, n);
        } else if (line[0] != '!') {
            line += "\r\n";
            strwrite(stream, reinterpret_cast<const uint8_t*>(line.data()), static_cast<int>(line.size()));
        }
    }
}

void strpair(stream_ctl_t* stream1, stream_ctl_t* stream2) {
    std::scoped_lock guard(stream1->lock, stream2->lock);
    if (stream1->type != STR_FILE || stream2->type != STR_FILE || !stream1->port || !stream2->port) return;
    syncfile(static_cast<file_stream_t*>(stream1->port), static_cast<file_stream_t*>(stream2->port));
}

void strenter(stream_ctl_t* stream) { stream->lock.lock(); }
void strleave(stream_ctl_t* stream) { stream->lock.unlock(); }

gnss_time_t strplaytime(stream_ctl_t* stream) {
    Guard guard(stream->lock);
    if (stream->type == STR_FILE && stream->port && (stream->mode & STR_MODE_R)) {
        auto* file = static_cast<file_stream_t*>(stream->port);
        return time_add_seconds(file->start_time, file->start_offset);
    }
    return utc_to_gpst(time_now());
}

}  // namespace korvane::clas
