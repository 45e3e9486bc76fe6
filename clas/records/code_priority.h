// The process-wide code priority table, a member of the engine state.
#pragma once

namespace korvane::clas {

// Signal preferences: for each of six systems (GPS, GLONASS, Galileo, QZSS, SBAS, BeiDou) and
// each frequency number 1-7, up to 16 attribute letters, the most preferred first. An empty
// row ranks no code of that frequency.
struct CodePriorityTable {
    char rows[6][7][17] = {
        {"CPYWMNSL", "PYWCMNDSLX", "IQX", "", "", "", ""},  // GPS
        {"PC", "PC", "IQX", "", "", "", ""},                // GLONASS
        {"CABXZ", "", "IQX", "ABCXZ", "IQX", "IQX", ""},    // Galileo
        {"CSLXZ", "SLX", "IQX", "SLX", "", "", ""},         // QZSS
        {"C", "", "IQX", "", "", "", ""},                   // SBAS
        {"IQX", "IQX", "IQX", "IQX", "IQX", "", ""},        // BeiDou
    };
};

}  // namespace korvane::clas
