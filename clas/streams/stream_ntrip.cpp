/*
 * Carries an NTRIP login and then the data stream over one TCP client link. readntrip and
 * writentrip both go through waitntrip first, which sends the request, collects the reply in buff
 * and lets data pass once state is 2. Until then they return 0 and the caller has to call again,
 * so the login advances just as often as the stream is read or written. Reply bytes that follow
 * the accepted status line stay in buff and are handed out before the link is read directly. A
 * refusal or an overflow goes through drop, which sets state back to 0 so that a later call logs
 * in again.
 */
#include "clas/streams/stream_ntrip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "clas/base/engine_state.h"
#include "clas/base/text_format.h"
#include "clas/base/trace.h"
#include "clas/streams/external_program.h"

namespace korvane::clas {

namespace {

// Message texts are printed with this limit, so a caller's msg must have room for 1024 bytes.
constexpr int kMsgSize = 1024;
// One byte of buff is kept back for the terminating NUL, which leaves 32767 for the reply.
constexpr int kMaxReply = kNtripBuffSize - 1;
constexpr const char* kAgent = "PRTK/1.0.0";

// The request as traced: the credential value after "Authorization: Basic " or the password
// after "SOURCE " replaced, so that it never reaches a trace file.
std::string masked_request(const std::string& request, const char* key, char end) {
    std::string shown = request;
    size_t at = shown.find(key);
    if (at != std::string::npos) {
        at += std::strlen(key);
        size_t stop = shown.find(end, at);
        shown.replace(at, stop == std::string::npos ? std::string::npos : stop - at, "********");
    }
    return shown;
}

// On a short count the state stays 0, so the next waitntrip call builds and sends the request
// again. On success state 1 keeps it from being sent twice.
int send_request(ntrip_conn_t* ntrip, const std::string& request, const char* who, const std::string& shown,
                 char* msg) {
    int n = static_cast<int>(request.size());
    // A request taken in part counts as sent: the link holds its rest and sends that first.
    int ns = writetcpcli(ntrip->tcp, reinterpret_cast<const uint8_t*>(request.data()), n, msg);
    if (ns < n) return 0;
    trace_log(5, "%s: n=%d buff=\n%s\n", who, n, shown.c_str());
    trace_log(2, "%s: send request state=%d ns=%d\n", who, ntrip->state, ns);
    ntrip->state = 1;
    return 1;
}

int reqntrip_s(ntrip_conn_t* ntrip, char* msg) {
    trace_log(3, "reqntrip_s: state=%d\n", ntrip->state);
    std::string req = std::string("SOURCE ") + ntrip->passwd + " " + ntrip->mntpnt + "\r\n";
    req += std::string("Source-Agent: NTRIP ") + kAgent + "\r\n";
    req += std::string("STR: ") + ntrip->str + "\r\n\r\n";
    // The password ends at the space before the mount point, so that space is where the mask
    // stops.
    return send_request(ntrip, req, "reqntrip_s", masked_request(req, "SOURCE ", ' '), msg);
}

int reqntrip_c(ntrip_conn_t* ntrip, char* msg) {
    trace_log(3, "reqntrip_c: state=%d\n", ntrip->state);
    std::string req = std::string("GET ") + ntrip->url + "/" + ntrip->mntpnt + " HTTP/1.0\r\n";
    req += std::string("User-Agent: NTRIP ") + kAgent + "\r\n";
    if (ntrip->user[0]) {
        std::string cred = std::string(ntrip->user) + ":" + ntrip->passwd;
        // Base64 needs 4 characters for each started group of 3 bytes plus a NUL. For 10 bytes
        // that is 17, and this reserves 13 + 8 = 21.
        std::string enc(cred.size() * 4 / 3 + 8, '\0');
        int n = encbase64(enc.data(), reinterpret_cast<const uint8_t*>(cred.data()),
                          static_cast<int>(cred.size()));
        // Cuts the spare NULs and the terminator, which would otherwise end up inside the request.
        enc.resize(static_cast<size_t>(n));
        trace_log(4, "encbase64: n=%d\n", n);
        req += "Authorization: Basic " + enc + "\r\n";
    } else {
        req += "Accept: */*\r\nConnection: close\r\n";
    }
    req += "\r\n";
    return send_request(ntrip, req, "reqntrip_c", masked_request(req, "Authorization: Basic ", '\r'), msg);
}

// Drops the connection after a refused or unreadable reply; the next call reconnects after
// the link's own reconnect wait and sends the request again.
int drop(ntrip_conn_t* ntrip) {
    // Old reply bytes must go, or the next reply would be appended to them and judged together
    // with them.
    ntrip->nb = 0;
    ntrip->buff[0] = '\0';
    ntrip->state = 0;
    discontcp(&ntrip->tcp->svr, ntrip->tcp->tirecon);
    return 0;
}

// Searches by length rather than as a C string, because a zero byte in binary data behind the
// status line would end a string search early.
const char* find(const ntrip_conn_t* ntrip, const char* text) {
    const char* b = reinterpret_cast<const char*>(ntrip->buff);
    const char* e = b + ntrip->nb;
    const char* p = std::search(b, e, text, text + std::strlen(text));
    return p == e ? nullptr : p;
}

// The bytes after the accepted status line become the held data.
int accept_reply(ntrip_conn_t* ntrip, const char* after, const char* who, char* msg) {
    int rest = ntrip->nb - static_cast<int>(after - reinterpret_cast<const char*>(ntrip->buff));
    // Source and target overlap within buff, hence memmove. The rest is at most nb, so the NUL
    // written behind it stays inside the buffer.
    std::memmove(ntrip->buff, after, static_cast<size_t>(rest));
    ntrip->nb = rest;
    ntrip->buff[rest] = '\0';
    ntrip->state = 2;
    text_print(msg, kMsgSize, "%s/%s", ntrip->tcp->svr.saddr, ntrip->mntpnt);
    trace_log(2, "%s: response ok nb=%d\n", who, ntrip->nb);
    return 1;
}

// Reached when no known status text has been found yet. A reply still short of the limit may be
// incomplete, so the state stays 1 and the next call reads more.
int wait_or_overflow(ntrip_conn_t* ntrip, const char* who, char* msg) {
    if (ntrip->nb < kMaxReply) {
        trace_log(5, "%s: exit state=%d nb=%d\n", who, ntrip->state, ntrip->nb);
        return 0;
    }
    text_print(msg, kMsgSize, "response overflow");
    trace_log(1, "rspntrip_s: response overflow nb=%d\n", ntrip->nb);
    return drop(ntrip);
}

int rspntrip_c(ntrip_conn_t* ntrip, char* msg) {
    trace_log(3, "rspntrip_c: state=%d nb=%d\n", ntrip->state, ntrip->nb);
    const char* p;
    // 12 is the length of "ICY 200 OK\r\n", so what is kept starts at the first data byte.
    if ((p = find(ntrip, "ICY 200 OK\r\n"))) return accept_reply(ntrip, p + 12, "rspntrip_c", msg);
    if (find(ntrip, "SOURCETABLE 200 OK\r\n")) {
        // Without a mount point the table is what was asked for. buff is left as it is, so the
        // reader gets the table with its status line and headers.
        if (!ntrip->mntpnt[0]) {
            ntrip->state = 2;
            text_print(msg, kMsgSize, "source table received");
            trace_log(2, "rspntrip_c: receive source table nb=%d\n", ntrip->nb);
            return 1;
        }
        text_print(msg, kMsgSize, "no mountp. reconnect...");
        trace_log(2, "rspntrip_c: no mount point nb=%d\n", ntrip->nb);
        return drop(ntrip);
    }
    if ((p = find(ntrip, "HTTP/"))) {
        const char* end = reinterpret_cast<const char*>(ntrip->buff) + ntrip->nb;
        const char* cr = std::find(p, end, '\r');
        // Without a CR the text is cut at the first 128 bytes of buff. If "HTTP/" begins beyond
        // those, end lies before p and the clamp below turns the negative length into 0.
        if (cr == end)
            end = std::min(end, reinterpret_cast<const char*>(ntrip->buff) + 128);
        else
            end = cr;
        int len = std::clamp(static_cast<int>(end - p), 0, kMsgSize - 1);
        text_print(msg, kMsgSize, "%.*s", len, p);
        trace_log(1, "rspntrip_s: %s nb=%d\n", msg, ntrip->nb);
        return drop(ntrip);
    }
    return wait_or_overflow(ntrip, "rspntrip_c", msg);
}

int rspntrip_s(ntrip_conn_t* ntrip, char* msg) {
    trace_log(3, "rspntrip_s: state=%d nb=%d\n", ntrip->state, ntrip->nb);
    const char* p;
    if ((p = find(ntrip, "OK\r\n"))) return accept_reply(ntrip, p + 4, "rspntrip_s", msg);
    if (find(ntrip, "ERROR")) {
        // The text is taken from the start of buff, not from where "ERROR" was found, and holds at
        // most 32 bytes.
        int len = std::min(ntrip->nb, 32);
        text_print(msg, kMsgSize, "%.*s", len, reinterpret_cast<const char*>(ntrip->buff));
        trace_log(1, "rspntrip_s: %s nb=%d\n", msg, ntrip->nb);
        return drop(ntrip);
    }
    return wait_or_overflow(ntrip, "rspntrip_s", msg);
}

int waitntrip(ntrip_conn_t* ntrip, char* msg) {
    trace_log(4, "waitntrip: state=%d nb=%d\n", ntrip->state, ntrip->nb);
    if (ntrip->state < 0) return 0;
    // A login is valid just for the connection it was made on, so a link that is not up puts the
    // exchange back to the request.
    if (ntrip->tcp->svr.state < 2) ntrip->state = 0;
    if (ntrip->state == 0) {
        if (!(ntrip->kind ? reqntrip_c(ntrip, msg) : reqntrip_s(ntrip, msg))) return 0;
        trace_log(2, "waitntrip: state=%d nb=%d\n", ntrip->state, ntrip->nb);
    }
    if (ntrip->state == 2) return 1;
    // A request the link took only in part has its rest held; the caster answers only once that
    // has gone, and the request is never sent a second time on this connection.
    if (!ntrip->tcp->svr.pending.empty()) writetcpcli(ntrip->tcp, nullptr, 0, msg);
    // wait_or_overflow drops a full buffer, so while a reply is awaited there is room for at least
    // one byte here.
    int nr = readtcpcli(ntrip->tcp, ntrip->buff + ntrip->nb, kMaxReply - ntrip->nb, msg);
    if (nr <= 0) {
        trace_log(5, "waitntrip: readtcp n=%d\n", nr);
        // A link that dropped while the reply was awaited starts again with a new request.
        if (ntrip->tcp->svr.state < 2) ntrip->state = 0;
        return 0;
    }
    ntrip->nb += nr;
    ntrip->buff[ntrip->nb] = '\0';
    return ntrip->kind ? rspntrip_c(ntrip, msg) : rspntrip_s(ntrip, msg);
}

}  // namespace

// Packs 3 bytes into 24 bits and writes them as four 6-bit table indexes. "fo" gives 25, 38 and
// 60, thus "Zm8", and "=" stands for the absent third byte. out needs 4 characters per started
// group plus the NUL, and n = 0 writes just the NUL.
int encbase64(char* out, const uint8_t* in, int n) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int k = 0;
    for (int i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        out[k++] = table[(v >> 18) & 63];
        out[k++] = table[(v >> 12) & 63];
        out[k++] = i + 1 < n ? table[(v >> 6) & 63] : '=';
        out[k++] = i + 2 < n ? table[v & 63] : '=';
    }
    out[k] = '\0';
    return k;
}

ntrip_conn_t* openntrip(const char* path, int kind, char* msg) {
    char shown[1024];
    redact_credentials(path, shown, sizeof shown);
    trace_log(3, "openntrip: path=%s type=%d\n", shown, kind);
    auto* ntrip = new ntrip_conn_t;
    ntrip->kind = kind;
    char addr[256], port[256];
    decodetcpepath(path, addr, port, ntrip->user, ntrip->passwd, ntrip->mntpnt, ntrip->str);
    if (!port[0]) text_print(port, sizeof port, "%s", kind ? "2101" : "80");
    char target[600];
    text_print(target, sizeof target, "%s:%s", addr, port);
    const char* proxy = engine_state().stream.proxy;
    // The caster's address moves into url for the request line, and the link itself is opened to
    // the proxy. url must be filled first, since target is overwritten.
    if (proxy[0]) {
        text_print(ntrip->url, sizeof ntrip->url, "http://%s", target);
        text_print(target, sizeof target, "%s", proxy);
    }
    ntrip->tcp = opentcpcli(target, msg);
    if (!ntrip->tcp) {
        trace_log(1, "openntrip: opentcp error\n");
        delete ntrip;
        return nullptr;
    }
    return ntrip;
}

// The link is closed before the struct that holds its pointer is freed; ntrip must not be used
// afterwards.
void closentrip(ntrip_conn_t* ntrip) {
    trace_log(3, "closentrip: state=%d\n", ntrip->state);
    closetcpcli(ntrip->tcp);
    delete ntrip;
}

// With 10 bytes held and n = 4, successive calls return 4, 4 and 2, and after that the link is
// read straight into the caller's buffer.
int readntrip(ntrip_conn_t* ntrip, uint8_t* buff, int n, char* msg) {
    trace_log(4, "readntrip: n=%d\n", n);
    if (!waitntrip(ntrip, msg)) return 0;
    if (ntrip->nb > 0) {
        // Held bytes go out in order; what does not fit waits for the next read.
        int k = std::min(ntrip->nb, n);
        std::memcpy(buff, ntrip->buff, static_cast<size_t>(k));
        std::memmove(ntrip->buff, ntrip->buff + k, static_cast<size_t>(ntrip->nb - k));
        ntrip->nb -= k;
        return k;
    }
    return readtcpcli(ntrip->tcp, buff, n, msg);
}

// Before the caster has accepted the login this returns 0 and keeps nothing of buff, so the caller
// still owns those bytes. A call with n = 0 is enough to move the login on.
int writentrip(ntrip_conn_t* ntrip, const uint8_t* buff, int n, char* msg) {
    trace_log(3, "writentrip: n=%d\n", n);
    if (!waitntrip(ntrip, msg)) return 0;
    return writetcpcli(ntrip->tcp, buff, n, msg);
}

int statentrip(const ntrip_conn_t* ntrip) {
    // A link that dropped shows as such at once, before the next call starts it again.
    int tcp = statetcpcli(ntrip->tcp);
    // With the link up, an awaited reply shows as 1 and an accepted one as 2, so a connected
    // socket alone does not count as a stream ready for data once the request is out.
    if (ntrip->state == 0 || tcp < 2) return tcp;
    return ntrip->state;
}

}  // namespace korvane::clas
