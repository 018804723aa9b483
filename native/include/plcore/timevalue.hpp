// Time values: pd.Timestamp(x).value, nanoseconds since 1970-01-01 of the
// naive wall-clock time, for any x that pandas accepts.
//
// `datetime.datetime` (without tzinfo) and `pd.Timestamp` are converted in
// C++, which is many times cheaper than building a Timestamp; every other
// input goes through pandas and gets pandas' own answer or error.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace plcore {
namespace py = pybind11;

constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

// pd.Timestamp(x).value
int64_t time_value(py::handle x);
// pd.Timestamp(x).normalize().value: midnight of x's day.
int64_t day_time_value(py::handle x);

// x.strftime("%H%M"), such as "0930"; read from the fields of a
// datetime.datetime or pd.Timestamp, asked of x otherwise.
py::object hour_minute_text(py::handle x);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

}  // namespace plcore
