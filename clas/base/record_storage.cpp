/*
 * Frees the heap arrays of both records, then clears pointers, counts and capacities, so a
 * repeated call frees nothing twice.
 */
#include "clas/base/record_storage.h"

#include <cstdlib>

namespace korvane::clas {

void free_obs_nav(obs_set_t* obs, nav_data_t* nav) {
    std::free(obs->data);
    std::free(nav->eph);
    std::free(nav->geph);
    std::free(nav->seph);
    obs->data = nullptr;
    nav->eph = nullptr;
    nav->geph = nullptr;
    nav->seph = nullptr;
    obs->n = obs->nmax = 0;
    nav->n = nav->nmax = nav->ng = nav->ngmax = nav->ns = nav->nsmax = 0;
}

}  // namespace korvane::clas
