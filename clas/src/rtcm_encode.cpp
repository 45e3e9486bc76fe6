// The RTCM 3 message encoder. No message type is encoded yet, so every type is refused and
// gen_rtcm3 writes no frame.
#include "clas/src/rtcm.h"
#include "clas/src/trace.h"

namespace korvane::clas {

int encode_rtcm3(rtcm_ctl_t*, int type, int sync) {
    trace_log(2, "rtcm3 encode: type=%d sync=%d not supported\n", type, sync);
    return 0;
}

}  // namespace korvane::clas
