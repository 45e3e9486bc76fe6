// Earth rotation parameters: the ERP file reader and the values at a time.
//
// An ERP line gives the modified Julian date, the pole (1e-6 arcseconds), UT1-UTC and the length
// of day (1e-7 s), then further columns; the 13th and 14th are the pole rates (1e-6 "/day):
//     58849.50   87470  300840  -1776375  4102 ...
#pragma once

#include "clas/records/records_nav.h"

namespace korvane::clas {

// Appends the records of an ERP file to erp; lines of fewer than 5 numbers are skipped.
// 1 when read; 0 when the file cannot be opened, or when memory runs out (the table is then
// freed and emptied).
int readerp(const char* file, erp_table_t* erp);

// Frees the table's records and empties it.
void freeerp(erp_table_t* erp);

// Pole x, pole y (rad), UT1-UTC (s) and length of day (s/day) at GPS time t, linear between the
// two records around it and held at the first or last outside them. 0 when the table is empty.
int geterp(const erp_table_t* erp, gnss_time_t t, double* erpv);

}  // namespace korvane::clas
