// Download streams: a remote file fetched on a schedule by wget into the download
// directory; each completed download reads once as its local path and "\r\n".
//
// Path: [user:passwd@]addr/file[::T=offset,interval,base,retry] (seconds; the file may hold
// time keywords, expanded for the download time plus the offset).
#pragma once

#include <atomic>
#include <thread>

#include "clas/records/records_base.h"

namespace korvane::clas {

struct download_ctl_t {
    std::atomic<int> state{0};  // 0 idle, 1 running, 2 done (unread), 3 failed
    int proto = 0;              // 0 FTP, 1 HTTP
    int error = 0;              // wget's exit code, 11 no local directory, 12 decompression failed
    char addr[1024] = {};
    char file[1024] = {};
    char user[256] = {};
    char passwd[256] = {};
    char local[1024] = {};
    int topts[4] = {0, 3600, 0, 0};  // offset, interval, base, retry (s)
    gnss_time_t tnext{};
    std::thread thread;
    std::atomic<bool> cancel{false};  // set by close: the running wget is killed
};

void decodeftpath(const char* path, char* addr, char* file, char* user, char* passwd, int* topts);
download_ctl_t* openftp(const char* path, int type, char* msg);
void closeftp(download_ctl_t* ftp);
int readftp(download_ctl_t* ftp, uint8_t* buff, int n, char* msg);
// Time of the next download after a success (1) or a failure (0).
gnss_time_t nextdltime(const int* topts, int stat);

}  // namespace korvane::clas
