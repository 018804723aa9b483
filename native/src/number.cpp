#include "plcore/number.hpp"

#include <cfloat>
#include <cmath>

#include "plcore/python.hpp"

namespace plcore {

namespace {

constexpr double kExactIntLimit = 9007199254740992.0;  // 2**53
// 10**n for n in 0..22, all exact doubles.
constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxPower = 22;

PyTypeObject* float64_type() {
    // Kept for the life of the process.
    static PyTypeObject* type = [] {
        py::object cls = py::module_::import("numpy").attr("float64");
        return reinterpret_cast<PyTypeObject*>(cls.release().ptr());
    }();
    return type;
}

// A new numpy float64 scalar. float64 derives from float, so its instances
// share float's layout (the double right after the object header); numpy
// makes its own scalars the same way, with the type's tp_alloc.
py::object new_float64(double value) {
    PyTypeObject* type = float64_type();
    PyObject* scalar = type->tp_alloc(type, 0);
    if (!scalar) throw py::error_already_set();
    reinterpret_cast<PyFloatObject*>(scalar)->ob_fval = value;
    return steal(scalar);
}

py::object builtin_round() {
    PyObject* found = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
    if (!found) raise_text(PyExc_NameError, "name 'round' is not defined");
    return py::reinterpret_borrow<py::object>(found);
}

// Python's round(x, n) of a finite, non-zero float: the nearest multiple of
// 10**-n, half to even, judged on the exact value of x * 10**n (its rounding
// error is recovered with fma); false where the doubles cannot decide.
bool python_round(double x, int n, double& out) {
    if (n < 0 || n > kMaxPower) return false;
    const double p = kPowers[n];
    const double magnitude = std::fabs(x);
    const double y = magnitude * p;
    if (!(y < kExactIntLimit / 2)) return false;
    const double error = std::fma(magnitude, p, -y);  // magnitude * p == y + error exactly
    const double whole = std::floor(y);
    const double above_half = ((y - whole) - 0.5) + error;  // its sign is exact
    const bool up = above_half > 0 || (above_half == 0 && std::fmod(whole, 2.0) != 0);
    // r / p is correctly rounded, as Python's conversion of the decimal digits is.
    out = std::copysign((up ? whole + 1 : whole) / p, x);
    return true;
}

// numpy checks the floating-point flags after each float64 operation and
// warns or raises as np.seterr says; doubles do not. Whether `r`, computed in
// doubles from `a` and `b` (op as in arithmetic()), is a result that raised
// no flag: no overflow, no NaN made from numbers, no underflow. Sums never
// underflow inexactly; a product or quotient that is subnormal, or zero from
// operands that do not make it zero, may have. Anything else is left to numpy.
bool raises_no_flag(int op, double a, double b, double r) {
    if (std::isnan(r)) return std::isnan(a) || std::isnan(b);
    if (std::isinf(r)) return std::isinf(a) || std::isinf(b);
    if (op < 2 || std::fabs(r) >= DBL_MIN) return true;
    return r == 0.0 && (a == 0.0 || (op == 2 ? b == 0.0 : std::isinf(b)));
}

}  // namespace

Number::Number(py::handle value) : object_(py::reinterpret_borrow<py::object>(value)) {
    PyObject* p = value.ptr();
    if (PyFloat_CheckExact(p)) {
        kind_ = Float;
        value_ = PyFloat_AS_DOUBLE(p);
    } else if (Py_TYPE(p) == float64_type()) {
        kind_ = Float64;
        value_ = PyFloat_AS_DOUBLE(p);
    } else if (PyLong_CheckExact(p)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        const double d = static_cast<double>(v);
        if (!overflow && d <= kExactIntLimit && d >= -kExactIntLimit) {
            kind_ = Int;
            value_ = d;
        }
    }
}

Number Number::integer(long long value) {
    Number n(Int, static_cast<double>(value));
    if (std::fabs(n.value_) > kExactIntLimit) n = Number(py::int_(value));
    return n;
}

Number Number::real(double value) { return Number(Float, value); }

bool Number::is_zero() const {
    if (kind_ != Object) return value_ == 0.0;
    return equals(object_, py::int_(0));
}

py::object Number::object() const {
    if (!object_) {
        switch (kind_) {
            case Int: object_ = steal(PyLong_FromLongLong(static_cast<long long>(value_))); break;
            case Float: object_ = steal(PyFloat_FromDouble(value_)); break;
            case Float64: object_ = new_float64(value_); break;
            case Object: break;
        }
    }
    return object_;
}

// op: 0 add, 1 subtract, 2 multiply, 3 true divide.
Number arithmetic(const Number& a, const Number& b, int op) {
    const bool doubles = a.kind_ != Number::Object && b.kind_ != Number::Object &&
                         !(a.kind_ == Number::Int && b.kind_ == Number::Int) && !(op == 3 && b.value_ == 0.0);
    if (doubles) {
        const bool float64 = a.kind_ == Number::Float64 || b.kind_ == Number::Float64;
        double r;
        switch (op) {
            case 0: r = a.value_ + b.value_; break;
            case 1: r = a.value_ - b.value_; break;
            case 2: r = a.value_ * b.value_; break;
            default: r = a.value_ / b.value_; break;
        }
        if (!float64) return Number(Number::Float, r);
        if (raises_no_flag(op, a.value_, b.value_, r)) return Number(Number::Float64, r);
    }
    static binaryfunc const kProtocol[] = {PyNumber_Add, PyNumber_Subtract, PyNumber_Multiply, PyNumber_TrueDivide};
    return Number(steal(kProtocol[op](a.object().ptr(), b.object().ptr())));
}

Number operator+(const Number& a, const Number& b) { return arithmetic(a, b, 0); }
Number operator-(const Number& a, const Number& b) { return arithmetic(a, b, 1); }
Number operator*(const Number& a, const Number& b) { return arithmetic(a, b, 2); }
Number operator/(const Number& a, const Number& b) { return arithmetic(a, b, 3); }

Number round(const Number& x, int ndigits) {
    if (x.kind_ == Number::Float) {
        double out = x.value_;
        if (!std::isfinite(out) || out == 0.0 || python_round(x.value_, ndigits, out))
            return Number(Number::Float, out);
    } else if (x.kind_ == Number::Float64 && ndigits >= 0 && ndigits <= kMaxPower) {
        // numpy scales by 10**ndigits, rounds and scales back; only the
        // scaling can raise a flag (see raises_no_flag).
        const double p = kPowers[ndigits];
        const double scaled = x.value_ * p;
        if (raises_no_flag(2, x.value_, p, scaled)) return Number(Number::Float64, std::nearbyint(scaled) / p);
    }
    return Number(call(builtin_round(), {x.object(), py::int_(ndigits)}));
}

Number round(const Number& x) { return Number(call(builtin_round(), {x.object()})); }

}  // namespace plcore
