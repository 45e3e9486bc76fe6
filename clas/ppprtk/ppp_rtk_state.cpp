// The PPP-RTK filter's state layout and its life cycle.
#include <cstdlib>
#include <cstring>

#include "clas/base/trace.h"
#include "clas/cssr/ssr_position.h"
#include "clas/estimation/matrix.h"
#include "clas/estimation/ratio_threshold.h"
#include "clas/filters/pntpos.h"
#include "clas/filters/ppp.h"
#include "clas/ppprtk/ppp_rtk.h"

namespace korvane::clas {

int ppprtk_np(const proc_options_t* opt) { return opt->dynamics ? 9 : 3; }

int ppprtk_ni(const proc_options_t* opt) {
    return opt->ionoopt == IONOOPT_EST || opt->ionoopt == IONOOPT_EST_ADAPTIVE ? SAT_COUNT : 0;
}

int ppprtk_nt(const proc_options_t* opt) {
    // The VRS-RTK filter keeps one troposphere block per receiver.
    const int receivers = opt->posmode == PMODE_VRS_RTK ? 2 : 1;
    if (opt->tropopt < TROPOPT_EST) return 0;
    return (opt->tropopt == TROPOPT_EST ? 1 : 3) * receivers;
}

int ppprtk_nl(const proc_options_t* opt) { return opt->gloarmode == 2 ? 2 : 0; }

int ppprtk_nr(const proc_options_t* opt) {
    return ppprtk_np(opt) + ppprtk_ni(opt) + ppprtk_nt(opt) + ppprtk_nl(opt);
}

int ppprtk_nb(const proc_options_t* opt) {
    return opt->posmode > PMODE_DGPS ? SAT_COUNT * opt->frequency : 0;
}

int iono_index(const proc_options_t* opt, int sat) { return ppprtk_np(opt) + sat - 1; }
int trop_index(const proc_options_t* opt) { return ppprtk_np(opt) + ppprtk_ni(opt); }
int glo_index(const proc_options_t* opt) { return ppprtk_np(opt) + ppprtk_ni(opt) + ppprtk_nt(opt); }
int bias_index(const proc_options_t* opt, int sat, int f) { return ppprtk_nr(opt) + SAT_COUNT * f + sat - 1; }

void rtkinitppprtk(rtk_state_t* rtk, const proc_options_t* opt) {
    trace_log(3, "rtkinitppprtk :\n");
    // The per-frequency arrays hold three slots; a larger count would index past them.
    proc_options_t o = *opt;
    if (o.frequency > FREQ_SLOTS) {
        trace_log(1, "rtkinitppprtk : pos1-frequency %d limited to %d\n", o.frequency, FREQ_SLOTS);
        o.frequency = FREQ_SLOTS;
    }
    // The ratio test's significance level picks a row of the threshold table.
    o.aralpha = ratio_threshold_level(o.aralpha);
    const int n_fix = ppprtk_nr(&o);
    int nx = n_fix + ppprtk_nb(&o);
    // Modes 10 and 11 run the PPP filter on this record, which addresses its own layout.
    if (o.posmode == PMODE_SSR2OSR || o.posmode == PMODE_SSR2OSR_FIXED) {
        const int nppp = ppp_state_count(&o);
        if (nx < nppp) nx = nppp;
    }
    // Allocate everything before touching the record, so a failure leaves it as it was.
    MatrixPtr x(mat_new_zero(nx, 1)), P(mat_new_zero(nx, nx)), Q(mat_new_zero(nx, nx));
    MatrixPtr x_fix(mat_new_zero(n_fix, 1)), P_fix(mat_new_zero(n_fix, n_fix));

    std::memset(&rtk->sol, 0, sizeof rtk->sol);
    std::memset(rtk->rb, 0, sizeof rtk->rb);
    rtk->tt = 0.0;
    rtk->fix_epochs = 0;
    std::memset(rtk->sat_status, 0, sizeof rtk->sat_status);
    rtk->error_len = 0;
    std::memset(rtk->error_text, 0, sizeof rtk->error_text);
    std::memset(rtk->amb_ctl, 0, sizeof rtk->amb_ctl);
    rtk->opt = o;
    reset_sis_history();
    rtk->nx = nx;
    rtk->n_fix = n_fix;
    rtk->x = x.release();
    rtk->P = P.release();
    rtk->Q = Q.release();
    rtk->x_fix = x_fix.release();
    rtk->P_fix = P_fix.release();
}

void rtkfreeppprtk(rtk_state_t* rtk) {
    trace_log(3, "rtkfreeppprtk :\n");
    rtk->nx = rtk->n_fix = 0;
    std::free(rtk->x);
    std::free(rtk->P);
    std::free(rtk->Q);
    std::free(rtk->x_fix);
    std::free(rtk->P_fix);
    rtk->x = rtk->P = rtk->Q = rtk->x_fix = rtk->P_fix = nullptr;
}

}  // namespace korvane::clas
