// TCP server and client streams: non-blocking connects, accepts, sends and receives, all
// driven from the stream's own read and write calls, with reconnection after a wait.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace korvane::clas {

inline constexpr int kMaxTcpClients = 32;

struct tcp_endpoint_t {
    int state = 0;  // -1 failed for good, 0 closed, 1 socket made / waiting, 2 connected
    char saddr[256] = {};
    int port = 0;
    sockaddr_in addr{};
    int sock = -1;
    int tcon = 0;  // reconnect wait (ms) from disc_tick; 0 at once, negative never
    uint32_t last_active = 0;
    uint32_t disc_tick = 0;
    // Server side only: the rest of blocks this client could not take at once.
    std::vector<uint8_t> pending;
};

struct tcp_client_t {
    tcp_endpoint_t svr;
    int toinact = 0;
    int tirecon = 0;
};

struct tcp_server_t {
    tcp_endpoint_t svr;
    tcp_endpoint_t cli[kMaxTcpClients];
};

// Splits [user[:passwd]@]addr[:port][/mntpnt[:str]]; every output but addr and port may be
// null. Each output holds up to 256 characters.
void decodetcpepath(const char* path, char* addr, char* port, char* user, char* passwd, char* mntpnt,
                    char* str);

tcp_server_t* opentcpsvr(const char* path, char* msg);
void closetcpsvr(tcp_server_t* server);
int readtcpsvr(tcp_server_t* server, uint8_t* buff, int n, char* msg);
int writetcpsvr(tcp_server_t* server, const uint8_t* buff, int n, char* msg);
int statetcpsvr(const tcp_server_t* server);

tcp_client_t* opentcpcli(const char* path, char* msg);
void closetcpcli(tcp_client_t* client);
int readtcpcli(tcp_client_t* client, uint8_t* buff, int n, char* msg);
int writetcpcli(tcp_client_t* client, const uint8_t* buff, int n, char* msg);
int statetcpcli(const tcp_client_t* client);
void discontcp(tcp_endpoint_t* endpoint, int tcon);

}  // namespace korvane::clas
