// Element: the root of the object model. A typed value that converts
// itself to plain values, takes part in configuration expressions, copies
// and releases itself, and routes itself on a transaction stream.
//
// Wire form of an element (every value is XDR, 4-byte big-endian):
//   integer  : 29, value
//   int64    : 180, value (XDR hyper)
//   float    : 181, value (XDR double)
//   string   : 55, XDR string (length, bytes, padding)
//   array    : 182, element type (29 or 55), count, the bare values
//   record   : 17, sub_type(), then (number, element) pairs ended by 4001
// An element's route() writes its tag and payload; on a decoding stream it
// reads and checks its tag first (unless route_decode already read it) and
// then its payload. Every route() therefore starts with route_tag() before
// it reads anything else from the stream.
#ifndef VORAX_FOUNDATION_OBJECTS_ELEMENT_H
#define VORAX_FOUNDATION_OBJECTS_ELEMENT_H

#include "foundation/objects/kw_type.h"
#include "foundation/objects/kw_specification.h"
#include "foundation/containers/kw_string.h"

class KwStream;
class GenericVector;
class Context;
struct ELEM;
template <class T> class Vector;
// Operators of the expression language; the evaluator defines the values
// (as "enum Operator : int { ... }").
enum Operator : int;

class Element {
public:
    Element() {}
    // 1
    virtual ~Element();
    // 2
    virtual KW_Type type() const = 0;
    // 3
    virtual KW_Type sub_type() const { return type(); }
    // 4
    virtual const char* type_name() { return type_to_string(type()); }
    // 5
    virtual string& to_string(string& s) { s = ""; return s; }
    // 6-10: 0 means no conversion; nothing is written.
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(long long&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    // 11: deletes the element.
    virtual void deallocate() { delete this; }
    // 12
    virtual int route(KwStream& s) = 0;
    // 13-17: null means the operation is not defined for this element.
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    // 18
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    // 19: no copy is made by default.
    virtual Element* copy() { return this; }
    // 20
    virtual void clear() = 0;

    // Factories. Each answers a new element that the caller releases with
    // deallocate().
    static Element* allocate_int(int value);
    static Element* allocate_int64(long long value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const char* text);
    static Element* allocate_string(const string& text);
    // An array of integers (KWT_INTEGER, from a Vector<int>) or texts
    // (KWT_STRING, from a Vector<string>); the values are copied. Null
    // for any other element type; a null vector gives an empty array.
    static Element* allocate_array(KW_Type elementType, GenericVector* values);

    // Reads the next element from a decoding stream. With an empty slot
    // the element is created from the type the stream names (records
    // through Context::allocate_context) and left in the slot. With an
    // element in the slot, the stream's element is decoded into it, but
    // only when the stream's type (and, for records, sub-type) equals the
    // element's; otherwise the result is 0 and the element is untouched. Counts, lengths and types are bounded; any bad
    // value gives 0 and leaves nothing in an empty slot. On an encoding
    // stream the slot's element is written (0 for an empty slot).
    static int route_decode(KwStream& s, Element*& slot);

    // Tag handling for route() implementations: on an encoding stream
    // writes the type (and the sub-type of a record); on a decoding
    // stream checks the tag that route_decode already read, or reads and
    // checks it. 1 when the tag is the expected one.
    static int route_tag(KwStream& s, KW_Type type, int subType);

    // Switch of the attribute-number trace: when non-zero, every number a
    // record writes through route_variable is logged as "SDO encode var:
    // <name>(<number>)" under D_XDR. Off by default.
    static int trace_sdo;

    // Wire form bounds.
    enum { MAX_STRING_LENGTH = 1 << 24, MAX_ARRAY_COUNT = 1 << 22, MAX_NESTING = 64 };

protected:
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
};

// Integer element (type 29).
class IntElement : public Element {
public:
    explicit IntElement(int v = 0) : value(v) {}
    KW_Type type() const override { return KWT_INTEGER; }
    string& to_string(string& s) override;
    int to_int(int& v) override { v = value; return 1; }
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = value; return 1; }
    int route(KwStream& s) override;
    Element* copy() override { return new IntElement(value); }
    void clear() override { value = 0; }
    int value;
};

// 64-bit integer element.
class Int64Element : public Element {
public:
    explicit Int64Element(long long v = 0) : value(v) {}
    KW_Type type() const override { return KWT_INT64; }
    string& to_string(string& s) override;
    int to_int(int& v) override;        // 0 when the value does not fit
    int to_int64(long long& v) override { v = value; return 1; }
    int to_float(double& v) override { v = (double)value; return 1; }
    int route(KwStream& s) override;
    Element* copy() override { return new Int64Element(value); }
    void clear() override { value = 0; }
    long long value;
};

// Floating-point element.
class FloatElement : public Element {
public:
    explicit FloatElement(double v = 0.0) : value(v) {}
    KW_Type type() const override { return KWT_FLOAT; }
    string& to_string(string& s) override;
    int to_int(int& v) override;        // truncated; 0 when out of range
    int to_int64(long long& v) override;
    int to_float(double& v) override { v = value; return 1; }
    int route(KwStream& s) override;
    Element* copy() override { return new FloatElement(value); }
    void clear() override { value = 0.0; }
    double value;
};

// String element (type 55).
class StringElement : public Element {
public:
    StringElement() {}
    explicit StringElement(const string& v) : value(v) {}
    KW_Type type() const override { return KWT_STRING; }
    string& to_string(string& s) override { s = value; return s; }
    int route(KwStream& s) override;
    Element* copy() override { return new StringElement(value); }
    void clear() override { value = ""; }
    string value;
};

// Array of integers or texts. The items are kept as elements of the
// array's element type.
class ArrayElement : public Element {
public:
    explicit ArrayElement(KW_Type elementType);
    ~ArrayElement() override;
    KW_Type type() const override { return KWT_ARRAY; }
    string& to_string(string& s) override;   // items joined by blanks
    int to_vector(GenericVector& v) override;  // Vector<int> or Vector<string>
    int route(KwStream& s) override;
    Element* copy() override;
    void clear() override;

    KW_Type elementType() const { return elemType; }
    int count() const { return itemCount; }
    Element* item(int i) const { return (i >= 0 && i < itemCount) ? items[i] : nullptr; }
    // Appends a value (consumed); refused (released, 0) when its type is
    // not the array's element type.
    int append(Element* e);

private:
    ArrayElement(const ArrayElement&) = delete;
    ArrayElement& operator=(const ArrayElement&) = delete;
    KW_Type elemType;
    Element** items = nullptr;
    int itemCount = 0;
    int itemCapacity = 0;
};

#endif
