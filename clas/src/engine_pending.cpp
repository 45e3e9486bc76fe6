// Stand-ins for functions whose own areas are not in the tree yet, each in its own block with
// the behaviour of an empty input, so that the engine host can be built and tested now. Delete a
// block when the real function lands.
#include "clas/src/engine_pending.h"

#include <cstring>

#include "clas/src/cssr.h"

namespace korvane::clas {

// ---- rtkinitppprtk / rtkfreeppprtk (PPP-RTK filter state) -----------------------------------
// A zeroed state with the options copied; nothing is allocated.
void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt) {
    std::memset(static_cast<void*>(rtk), 0, sizeof *rtk);
    rtk->opt = *opt;
}
void rtkfreeppprtk(rtk_state_t* rtk) { std::memset(static_cast<void*>(rtk), 0, sizeof *rtk); }

// ---- decode_cssr (offline compact SSR decoder) -------------------------------------------------
// The subtype decoders on one decoder of its own, without completeness or message-number checks.
int decode_cssr(rtcm_ctl_t* rtcm, int framed) {
    static cssr_decoder_t decoder{};
    const int base = framed ? 24 : 0;
    const int subtype = static_cast<int>(cssr_field(rtcm->frame_buf, base + 12, 4));
    rtcm->subtype = subtype;
    const int pos = base + 16;
    switch (subtype) {
        case 1:
            return decode_cssr_mask(rtcm, &decoder, pos, nullptr);
        case 2:
            return decode_cssr_oc(rtcm, &decoder, pos, nullptr);
        case 3:
            return decode_cssr_cc(rtcm, &decoder, pos, nullptr);
        case 4:
            return decode_cssr_cb(rtcm, &decoder, pos, nullptr);
        case 5:
            return decode_cssr_pb(rtcm, &decoder, pos, nullptr);
        case 6:
            return decode_cssr_bias(rtcm, &decoder, pos, nullptr);
        case 7:
            return decode_cssr_ura(rtcm, &decoder, pos, nullptr);
        case 8:
            return decode_cssr_stec(rtcm, &decoder, pos, nullptr);
        case 9:
            return decode_cssr_grid(rtcm, &decoder, pos, nullptr);
        case 10:
            return decode_cssr_si(rtcm, &decoder, pos);
        case 11:
            return decode_cssr_combo(rtcm, &decoder, pos, nullptr);
        case 12:
            return decode_cssr_atmos(rtcm, &decoder, pos, nullptr, nullptr);
        default:
            return 0;
    }
}

}  // namespace korvane::clas
