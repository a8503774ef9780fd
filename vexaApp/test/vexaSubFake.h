// Records of the subroutine tests built in memory: a genSub with arrays of chosen types and
// counts, without a database around it.
#ifndef INC_vexaSubFake_H
#define INC_vexaSubFake_H

#include <cstring>
#include <memory>
#include <vector>

#include "dbFldTypes.h"
#include "genSubRecord.h"
#include "sSubRecord.h"
#include "subRecord.h"

namespace vexaSubTest {

// Owns a genSubRecord named "fake" and the buffer behind each of its input and output value
// pointers. store_ keeps every buffer for the fake's lifetime, so the record's pointers stay
// usable.
class FakeGenSub {
public:
    FakeGenSub() : rec_(new genSubRecord{})
    {
        std::strcpy(rec_->name, "fake");
        // Each of the 21 input and 21 output slots starts as one zeroed double, so a routine
        // reading a letter the test never set sees 0.
        for (int i = 0; i < 21; ++i) {
            in(i, DBF_DOUBLE, 1);
            out(i, DBF_DOUBLE, 1);
        }
    }
    genSubRecord *operator->() { return rec_.get(); }
    genSubRecord *get() { return rec_.get(); }

    // The type, count and pointer fields are indexed as arrays from the A field, so slot i is
    // letter A + i. Calling this again for a slot gives it a fresh zeroed buffer and leaves the
    // old one in store_.
    void in(int i, epicsEnum16 type, epicsUInt32 count)
    {
        (&rec_->fta)[i] = type;
        (&rec_->noa)[i] = count;
        (&rec_->a)[i] = alloc(type, count);
    }
    void out(int i, epicsEnum16 type, epicsUInt32 count)
    {
        (&rec_->ftva)[i] = type;
        (&rec_->nova)[i] = count;
        (&rec_->vala)[i] = alloc(type, count);
    }
    template <typename T = double>
    T &inAt(int i, int k = 0) { return static_cast<T *>((&rec_->a)[i])[k]; }
    template <typename T = double>
    T &outAt(int i, int k = 0) { return static_cast<T *>((&rec_->vala)[i])[k]; }

private:
    void *alloc(epicsEnum16 type, epicsUInt32 count)
    {
        // Strings take 40 bytes, doubles 8, and every other type 4, SHORT included. Eight extra
        // bytes pad each buffer, and the whole buffer is zero-filled.
        size_t size = type == DBF_STRING ? 40 : type == DBF_DOUBLE ? 8 : 4;
        store_.emplace_back(size * count + 8, 0);
        return store_.back().data();
    }
    std::unique_ptr<genSubRecord> rec_;
    std::vector<std::vector<char>> store_;
};

// Value-initialised, so every field of the record starts at zero before the name is set.
template <typename Rec>
std::unique_ptr<Rec> makeRecord()
{
    std::unique_ptr<Rec> p(new Rec{});
    std::strcpy(p->name, "fake");
    return p;
}

} // namespace vexaSubTest

#endif
