// Arithmetic on values read from rows and mappings, with the results Python
// gives them.
//
// Exact Python floats, numpy float64 scalars and exact ints within 2**53 are
// computed in doubles: + - * / are the same IEEE operations in Python and in
// numpy, and the result takes the type Python gives it (float64 over float
// over int). Everything else (other numpy types, None, larger ints, int with
// int), every division by zero and every float64 result that would raise a
// floating-point flag in numpy (an overflow, an underflow, a NaN made from
// numbers) goes through the host, so the type, value, error or warning is
// Python's own and np.seterr applies.
#pragma once
#include <pybind11/pybind11.h>

namespace plcore {
namespace py = pybind11;

class Number {
public:
    enum Kind { Int, Float, Float64, Object };

    // A value read from a row or mapping.
    explicit Number(py::handle value);
    // Constants as written in Python source: `1`, `0.5`.
    static Number integer(long long value);
    static Number real(double value);

    Kind kind() const { return kind_; }
    bool in_doubles() const { return kind_ != Object; }
    // The value as a double (kinds other than Object).
    double value() const { return value_; }
    // `x == 0` as a condition.
    bool is_zero() const;
    // The Python value; made on first use for a computed result.
    py::object object() const;

private:
    Number(Kind kind, double value) : kind_(kind), value_(value) {}

    Kind kind_ = Object;
    double value_ = 0.0;
    mutable py::object object_;

    friend Number arithmetic(const Number&, const Number&, int);
    friend Number round(const Number&, int);
};

Number operator+(const Number& a, const Number& b);
Number operator-(const Number& a, const Number& b);
Number operator*(const Number& a, const Number& b);
// True division.
Number operator/(const Number& a, const Number& b);

// round(x, ndigits): a float rounds half to even on its exact binary value,
// as Python does; a float64 as numpy does (rint of x * 10**ndigits), through
// the host's round where the scaling would overflow or underflow.
Number round(const Number& x, int ndigits);
// round(x)
Number round(const Number& x);

}  // namespace plcore
