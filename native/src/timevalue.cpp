#include "plcore/timevalue.hpp"

#include <datetime.h>

#include "plcore/python.hpp"

namespace plcore {

int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    // Howard Hinnant's days_from_civil: exact for every proleptic Gregorian date.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Howard Hinnant's civil_from_days, the inverse of the above.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

namespace {

// Timestamps cover (INT64_MIN, INT64_MAX]; INT64_MIN itself is NaT.
constexpr int64_t kMinTimeValue = INT64_MIN + 1;

PyObject* timestamp_type() {
    // Kept for the life of the process.
    static PyObject* type = [] {
        py::object cls = py::module_::import("pandas").attr("Timestamp");
        return cls.release().ptr();
    }();
    return type;
}

// The time value of a naive datetime.datetime from its fields, or false
// when it lies outside the range of Timestamps.
bool datetime_fields_value(PyObject* x, int64_t& out) {
    const int64_t days =
        days_from_civil(PyDateTime_GET_YEAR(x), PyDateTime_GET_MONTH(x), PyDateTime_GET_DAY(x));
    const int64_t micros = ((PyDateTime_DATE_GET_HOUR(x) * 60LL + PyDateTime_DATE_GET_MINUTE(x)) * 60LL +
                            PyDateTime_DATE_GET_SECOND(x)) * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(x);
    const __int128 value = static_cast<__int128>(days) * kNanosPerDay + static_cast<__int128>(micros) * 1000;
    if (value < kMinTimeValue || value > INT64_MAX) return false;
    out = static_cast<int64_t>(value);
    return true;
}

void import_datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

// pandas' NaT, a datetime subclass whose fields mean nothing.
PyObject* not_a_time() {
    static PyObject* nat = py::object(py::module_::import("pandas").attr("NaT")).release().ptr();  // kept for the process
    return nat;
}

enum class Fast { No, Naive, Aware };

// Converts x without pandas where that gives pandas' exact answer.
Fast fast_time_value(PyObject* x, int64_t& out) {
    import_datetime_api();
    if (Py_TYPE(x) == reinterpret_cast<PyTypeObject*>(timestamp_type())) {
        static PyObject* const value_name = intern("value");
        static PyObject* const tz_name = intern("tzinfo");
        PyObject* raw = PyObject_GetAttr(x, value_name);
        if (!raw) {
            // A Timestamp of another unit past the nanosecond range: pandas
            // answers what can be answered and raises the rest.
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return Fast::No;
        }
        out = as_int64(steal(raw));
        // NaT is not of this type, so every value here is a real moment.
        if (!reinterpret_cast<PyDateTime_DateTime*>(x)->hastzinfo) return Fast::Naive;
        py::object tz = steal(PyObject_GetAttr(x, tz_name));
        return tz.is_none() ? Fast::Naive : Fast::Aware;
    }
    // pandas reads a datetime (or a subclass other than its own) by its fields.
    if (PyDateTime_Check(x) && x != not_a_time() &&
        !PyType_IsSubtype(Py_TYPE(x), reinterpret_cast<PyTypeObject*>(timestamp_type()))) {
        if (reinterpret_cast<PyDateTime_DateTime*>(x)->hastzinfo &&
            reinterpret_cast<PyDateTime_DateTime*>(x)->tzinfo != Py_None)
            return Fast::No;
        return datetime_fields_value(x, out) ? Fast::Naive : Fast::No;
    }
    return Fast::No;
}

py::object pandas_timestamp(py::handle x) {
    return py::reinterpret_borrow<py::object>(timestamp_type())(x);
}

}  // namespace

int64_t time_value(py::handle x) {
    int64_t out;
    if (fast_time_value(x.ptr(), out) != Fast::No) return out;
    return as_int64(pandas_timestamp(x).attr("value"));
}

py::object hour_minute_text(py::handle x) {
    // The 1440 texts, made once and kept for the life of the process.
    static PyObject* texts[24 * 60] = {};
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    PyObject* p = x.ptr();
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(timestamp_type()) || PyDateTime_CheckExact(p)) {
        const int hour = PyDateTime_DATE_GET_HOUR(p), minute = PyDateTime_DATE_GET_MINUTE(p);
        PyObject*& text = texts[hour * 60 + minute];
        if (!text) {
            char digits[5] = {char('0' + hour / 10), char('0' + hour % 10), char('0' + minute / 10),
                              char('0' + minute % 10), 0};
            text = intern(digits);
        }
        return py::reinterpret_borrow<py::object>(text);
    }
    static PyObject* const strftime = intern("strftime");
    return call_method(x, strftime, {py::str("%H%M")});
}
bool naive_time_value(py::handle x, int64_t& out) { return fast_time_value(x.ptr(), out) == Fast::Naive; }

int64_t day_time_value(py::handle x) {
    int64_t out;
    int64_t midnight;
    // A midnight before the first representable moment is pandas' to answer.
    if (fast_time_value(x.ptr(), out) == Fast::Naive &&
        !__builtin_sub_overflow(out, floor_mod(out, kNanosPerDay), &midnight) && midnight >= kMinTimeValue)
        return midnight;
    return as_int64(pandas_timestamp(x).attr("normalize")().attr("value"));
}

int64_t date_days(py::handle x) {
    import_datetime_api();
    PyObject* p = x.ptr();
    if (!PyDateTime_CheckExact(p) && Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(timestamp_type())) {
        static PyObject* const date_name = intern("date");
        py::object date = steal(PyObject_CallMethodNoArgs(p, date_name));
        if (date.ptr() == not_a_time()) return kNoDay;
        if (!PyDate_Check(date.ptr())) return date_days(pandas_timestamp(date));
        return days_from_civil(PyDateTime_GET_YEAR(date.ptr()), PyDateTime_GET_MONTH(date.ptr()),
                               PyDateTime_GET_DAY(date.ptr()));
    }
    return days_from_civil(PyDateTime_GET_YEAR(p), PyDateTime_GET_MONTH(p), PyDateTime_GET_DAY(p));
}

py::object make_date(int64_t days) {
    import_datetime_api();
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    if (year < 1 || year > 9999) raise_text(PyExc_OverflowError, "date value out of range");
    return steal(PyDate_FromDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)));
}

}  // namespace plcore
