// The attribute operations that a record builds from one visit() of its
// fields (see field_io.h, which the record's .cpp includes).
#ifndef VORAX_FOUNDATION_OBJECTS_FIELD_IO_FWD_H
#define VORAX_FOUNDATION_OBJECTS_FIELD_IO_FWD_H

namespace jobcodec {
class FieldIO;
}

// Declares the attribute operations a record builds from its visit().
#define JOBCODEC_DECLARE()                                              \
    Element* fetch(KW_Specification spec) override;                     \
    Element* fetch(const char* name) override { return Context::fetch(name); } \
    int insert(KW_Specification spec, Element* value) override;         \
    int do_insert(KW_Specification spec, Element* value) override;      \
    int encode(KwStream& s) override;                                   \
    int decode(KW_Specification spec, KwStream& s) override;            \
    virtual void visit(jobcodec::FieldIO& io)

// The tolerant form (JOBCODEC_DEFINE_TOLERANT): the record declares its
// own fetch(const char*) and insert.
#define JOBCODEC_DECLARE_TOLERANT()                                     \
    Element* fetch(KW_Specification spec) override;                     \
    int do_insert(KW_Specification spec, Element* value) override;      \
    int encode(KwStream& s) override;                                   \
    int decode(KW_Specification spec, KwStream& s) override;            \
    virtual void visit(jobcodec::FieldIO& io)

#endif
