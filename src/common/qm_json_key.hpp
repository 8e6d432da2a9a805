// The text of `json.dumps(value, sort_keys=True)` (default separators ", "
// and ": ", ASCII escapes, NaN and infinities written as NaN, Infinity,
// -Infinity), written directly for plain values: dicts with text keys,
// lists, tuples, text, ints, floats, booleans and None. Anything else (other
// key types, subclasses, deep nesting, a value whose text fails) is left to
// Python's own json module, so its results and errors stay json's.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

namespace json_detail {

// Nesting beyond this is left to json, which detects cycles and recursion.
constexpr int kMaxJsonDepth = 32;

inline void write_hex4(std::string& out, std::uint32_t unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// Text between double quotes with json's ASCII escapes.
inline void write_text(PyObject* text, std::string& out) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    out += '"';
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c >= 0x10000) {
                    const std::uint32_t v = c - 0x10000;
                    write_hex4(out, 0xD800 | ((v >> 10) & 0x3FF));
                    write_hex4(out, 0xDC00 | (v & 0x3FF));
                } else {
                    write_hex4(out, c);
                }
        }
    }
    out += '"';
}

// A finite float as Python's repr writes it: the shortest digits that read
// back as the same value, positional when the decimal exponent is from -4 to
// 15 (with ".0" when whole), else d.ddde+XX / d.ddde-XX.
inline void write_float(double x, std::string& out) {
    char text[64];
    const char* const stop = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
    // text: [-]d[.ddd]e(+|-)XX
    const char* p = text;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    std::size_t count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    ++p;  // 'e'
    const bool below = *p == '-';
    int magnitude = 0;
    for (++p; p < stop; ++p) magnitude = magnitude * 10 + (*p - '0');
    const int exponent = below ? -magnitude : magnitude;
    const int point = exponent + 1;  // digits before the decimal point
    if (point > 16 || point < -3) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += below ? "e-" : "e+";
        if (magnitude < 10) out += '0';
        char exp_text[8];
        out.append(exp_text, static_cast<std::size_t>(std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude).ptr - exp_text));
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, count);
    } else if (static_cast<std::size_t>(point) >= count) {
        out.append(digits, count);
        out.append(static_cast<std::size_t>(point) - count, '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, count - static_cast<std::size_t>(point));
    }
}

// `repr(value)` appended as ASCII; false (error cleared) when it fails.
inline bool write_repr(PyObject* value, std::string& out) {
    PyObject* text = PyObject_Repr(value);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        Py_DECREF(text);
        return false;
    }
    out.append(utf8, static_cast<std::size_t>(size));
    Py_DECREF(text);
    return true;
}

inline bool write_value(PyObject* value, std::string& out, int depth) {
    if (value == Py_None) {
        out += "null";
        return true;
    }
    if (value == Py_True) {
        out += "true";
        return true;
    }
    if (value == Py_False) {
        out += "false";
        return true;
    }
    if (PyUnicode_CheckExact(value)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(value) < 0) {
            PyErr_Clear();
            return false;
        }
#endif
        write_text(value, out);
        return true;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) {
            out += std::to_string(n);
            return true;
        }
        PyErr_Clear();
        return write_repr(value, out);
    }
    if (PyFloat_CheckExact(value)) {
        const double x = PyFloat_AS_DOUBLE(value);
        if (std::isnan(x)) {
            out += "NaN";
            return true;
        }
        if (std::isinf(x)) {
            out += x > 0 ? "Infinity" : "-Infinity";
            return true;
        }
        write_float(x, out);
        return true;
    }
    if (depth >= kMaxJsonDepth) return false;
    if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
        // A list may change while items are written only through code that
        // runs here; none does (the items are plain values), but read its
        // size afresh each time all the same.
        const bool is_list = PyList_CheckExact(value);
        out += '[';
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value)); ++i) {
            if (i) out += ", ";
            PyObject* item = is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
            Py_INCREF(item);
            const bool ok = write_value(item, out, depth + 1);
            Py_DECREF(item);
            if (!ok) return false;
        }
        out += ']';
        return true;
    }
    if (PyDict_CheckExact(value)) {
        // Items by key in code-point order, as sort_keys sorts them; keys
        // other than exact text are left to json (it converts or refuses them).
        std::vector<std::pair<PyObject*, PyObject*>> items;
        items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value)));
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) return false;
#if PY_VERSION_HEX < 0x030C0000
            if (PyUnicode_READY(key) < 0) {
                PyErr_Clear();
                return false;
            }
#endif
            items.emplace_back(key, item);
        }
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return PyUnicode_Compare(a.first, b.first) < 0; });
        // Keep the items alive while their values are written.
        for (auto& [k, v] : items) {
            Py_INCREF(k);
            Py_INCREF(v);
        }
        bool ok = true;
        out += '{';
        for (std::size_t i = 0; i < items.size() && ok; ++i) {
            if (i) out += ", ";
            write_text(items[i].first, out);
            out += ": ";
            ok = write_value(items[i].second, out, depth + 1);
        }
        out += '}';
        for (auto& [k, v] : items) {
            Py_DECREF(k);
            Py_DECREF(v);
        }
        return ok;
    }
    return false;
}

}  // namespace json_detail

// The sorted-key JSON text of `value`, or nothing when json must write it.
inline std::optional<std::string> plain_json_text(PyObject* value) {
    std::string out;
    out.reserve(256);
    if (!json_detail::write_value(value, out, 0)) return std::nullopt;
    return out;
}

}  // namespace qm
