// The table of shared texts: 32 parts, picked by a text's hash, each a
// chained hash table under its own mutex. A mutex is held for one look-up,
// addition or removal and never with another lock.
#include "foundation/containers/shared_text.h"

#include <cstring>
#include <mutex>
#include <vector>

struct SharedTextTable {
    struct Part {
        std::mutex lock;
        std::vector<SharedText::Copy*> chains = std::vector<SharedText::Copy*>(16, nullptr);
        size_t count = 0;
    };
    Part parts[32];

    static SharedTextTable& instance() {
        static SharedTextTable* const table = new SharedTextTable();   // kept for the process's life
        return *table;
    }
    Part& partOf(unsigned int hash) { return parts[hash % 32]; }
    static size_t chainOf(const Part& p, unsigned int hash) { return (hash / 32) & (p.chains.size() - 1); }

    // Under the part's lock: doubles the chains once they hold more texts
    // than chains.
    static void grow(Part& p) {
        std::vector<SharedText::Copy*> wider(p.chains.size() * 2, nullptr);
        for (SharedText::Copy* c : p.chains) {
            while (c != nullptr) {
                SharedText::Copy* next = c->next;
                size_t at = (c->hash / 32) & (wider.size() - 1);
                c->next = wider[at];
                wider[at] = c;
                c = next;
            }
        }
        p.chains.swap(wider);
    }
};

namespace {
unsigned int textHash(const char* t, size_t n)
{
    unsigned int h = 2166136261u;   // FNV-1a
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)t[i];
        h *= 16777619u;
    }
    return h;
}
}  // namespace

SharedText::Copy* SharedText::share(const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    const size_t n = std::strlen(text);
    const unsigned int h = textHash(text, n);
    SharedTextTable::Part& p = SharedTextTable::instance().partOf(h);
    std::lock_guard<std::mutex> g(p.lock);
    SharedText::Copy*& chain = p.chains[SharedTextTable::chainOf(p, h)];
    for (Copy* c = chain; c != nullptr; c = c->next) {
        if (c->hash == h && std::strcmp(c->text.chars(), text) == 0) {
            c->sharers.fetch_add(1, std::memory_order_relaxed);
            return c;
        }
    }
    Copy* c = new Copy();
    c->text = text;
    c->hash = h;
    c->next = chain;
    chain = c;
    if (++p.count > p.chains.size())
        SharedTextTable::grow(p);
    return c;
}

void SharedText::keep(Copy* c)
{
    if (c != nullptr)
        c->sharers.fetch_add(1, std::memory_order_relaxed);
}

SharedText& SharedText::append(const char* text)
{
    if (text == nullptr || *text == '\0')
        return *this;
    if (held != nullptr && !held->listed) {
        held->text += text;
        return *this;
    }
    Copy* made = new Copy();
    made->listed = false;
    made->text = get() + text;
    drop(held);
    held = made;
    return *this;
}

int SharedText::tableSize()
{
    size_t n = 0;
    for (SharedTextTable::Part& p : SharedTextTable::instance().parts) {
        std::lock_guard<std::mutex> g(p.lock);
        n += p.count;
    }
    return static_cast<int>(n);
}

// A count above one goes down without the lock; the last one only under
// it, so that a look-up never finds a copy on its way out. A private copy
// is its field's alone.
void SharedText::drop(Copy* c)
{
    if (c == nullptr)
        return;
    if (!c->listed) {
        delete c;
        return;
    }
    int n = c->sharers.load(std::memory_order_relaxed);
    while (n > 1)
        if (c->sharers.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    SharedTextTable::Part& p = SharedTextTable::instance().partOf(c->hash);
    std::lock_guard<std::mutex> g(p.lock);
    if (c->sharers.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (Copy** at = &p.chains[SharedTextTable::chainOf(p, c->hash)]; *at != nullptr; at = &(*at)->next) {
        if (*at == c) {
            *at = c->next;
            break;
        }
    }
    p.count--;
    delete c;
}

const string& SharedText::none()
{
    static const string empty;
    return empty;
}
