// NTRIP 1.0 client and server streams over one reconnecting TCP client, directly or through
// an HTTP proxy.
#pragma once

#include <cstdint>

#include "clas/streams/stream_tcp.h"

namespace korvane::clas {

inline constexpr int kNtripBuffSize = 32768;

struct ntrip_conn_t {
    int state = 0;  // 0 request not sent, 1 reply awaited, 2 connected (or source table)
    int kind = 0;   // 0 server, 1 client
    int nb = 0;
    char url[256] = {};
    char mntpnt[256] = {};
    char user[256] = {};
    char passwd[256] = {};
    char str[256] = {};
    uint8_t buff[kNtripBuffSize] = {};
    tcp_client_t* tcp = nullptr;
};

// kind 0 server (default port 80), 1 client (default port 2101).
ntrip_conn_t* openntrip(const char* path, int kind, char* msg);
void closentrip(ntrip_conn_t* ntrip);
int readntrip(ntrip_conn_t* ntrip, uint8_t* buff, int n, char* msg);
int writentrip(ntrip_conn_t* ntrip, const uint8_t* buff, int n, char* msg);
// Stream status without the activity rule: -1, 0, 1, or 2 when connected.
int statentrip(const ntrip_conn_t* ntrip);

// RFC 4648 Base64 with "=" padding; returns the text length.
int encbase64(char* out, const uint8_t* in, int n);

}  // namespace korvane::clas
