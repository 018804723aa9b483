// Time values: pd.Timestamp(x).value, nanoseconds since 1970-01-01 of the
// naive wall-clock time, for any x that pandas accepts.
//
// `datetime.datetime` (without tzinfo) and `pd.Timestamp` are converted in
// C++, which is many times cheaper than building a Timestamp; every other
// input goes through pandas and gets pandas' own answer or error.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

#include "plcore/python.hpp"

namespace plcore {
namespace py = pybind11;

constexpr int64_t kNanosPerMinute = 60LL * 1000000000LL;
constexpr int64_t kNanosPerHour = 60 * kNanosPerMinute;
constexpr int64_t kNanosPerDay = 24 * kNanosPerHour;


// pd.Timestamp(x).value
int64_t time_value(py::handle x);
// pd.Timestamp(x).normalize().value: midnight of x's day.
int64_t day_time_value(py::handle x);

// x.strftime("%H%M"), such as "0930"; read from the fields of a
// datetime.datetime or pd.Timestamp, asked of x otherwise.
py::object hour_minute_text(py::handle x);

// x's time value, when x is a naive datetime.datetime or pd.Timestamp (no
// tzinfo); false for every other x, which is left to pandas.
bool naive_time_value(py::handle x, int64_t& out);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Days since 1970-01-01 of x.date(): the wall-clock date of a datetime or
// Timestamp, aware ones included. Other values are asked for their date()
// and fail as Python fails (a plain date or a text has none); NaT, whose
// date is NaT, gives kNoDay.
constexpr int64_t kNoDay = INT64_MIN;
int64_t date_days(py::handle x);
// datetime.date of a day count.
py::object make_date(int64_t days);

}  // namespace plcore
