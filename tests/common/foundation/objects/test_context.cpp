// Context: reference counts and their trace lines, the record's own lock,
// named attributes, the record factory, and the configuration bases.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "objects_fixture.h"
#include "foundation/concurrency/thread.h"
#include "foundation/objects/kw_config.h"

namespace {

// Records tracing their counts the way the shared records do.
class Traced : public Context {
public:
    // The record's own trace lines, as each kind of record writes them.
    Traced(const char* t, const char* n, int m = 0)
        : tag(t), up(std::string("+REF(") + t + "): %s: count incremented to %d, label %s.\n"),
          down(std::string("-REF(") + t + "): %s: count decremented to %d, label %s.\n"), name(n), machine(m) {
        live()++;
    }
    ~Traced() override { live()--; }
    static int& live() {
        static int n = 0;
        return n;
    }
    int get_ref(const char* label) override { return traced_ref(1, up.c_str(), traceName(), label, machine); }
    int rel_ref(const char* label) override {
        // The line is copied: the record may be gone before it is written.
        const std::string line = down;
        return traced_ref(-1, line.c_str(), traceName(), label, machine);
    }
    string traceName() {
        if (std::string(tag) != "JOB")
            return name;
        string s;
        s.sprintf("%s(%p)", name.chars(), (void*)this);
        return s;
    }
    const char* tag;
    std::string up, down;
    string name;
    int machine;
};

}  // namespace

TEST(ContextRefs, CountsAndDeletesAtZero) {
    Traced* c = new Traced("STEP", "s1");
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->get_ref("a"), 1);
    EXPECT_EQ(c->get_ref("b"), 2);
    EXPECT_EQ(c->rel_ref("a"), 1);
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(Traced::live(), 1);
    EXPECT_EQ(c->rel_ref("b"), 0);
    EXPECT_EQ(Traced::live(), 0);
}

TEST(ContextRefsDeathTest, BelowZeroAborts) {
    EXPECT_DEATH(
        {
            Context* c = new Context();
            c->rel_ref(nullptr);
        },
        "");
}

// Threads with and without the thread control take and give back
// references at once: no change is lost, and the record goes exactly once,
// with its last reference.
TEST(ContextRefs, ConcurrentChangesLoseNothingAndTheLastOneDeletes) {
    static std::atomic<int> deleted{0};
    struct Counted : Context {
        ~Counted() override { deleted++; }
    };
    Counted* c = new Counted();
    c->get_ref("test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([c, t] {
            if (t % 2) Thread::gainControl();
            for (int i = 0; i < 20000; ++i) {
                c->get_ref("a");
                c->rel_ref("a");
            }
            Thread::loseControl();
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(c->display_ref(), 1);
    EXPECT_EQ(deleted.load(), 0);
    c->rel_ref("test");
    EXPECT_EQ(deleted.load(), 1);
}

// The record's lock is made on first use only, once however many threads
// ask for it at the same moment, and it excludes as a write lock does:
// threads racing for the first use all get the one lock and lose no
// update made under it.
TEST(ContextLock, MadeOnFirstUseOnceAndExcludes) {
    Context* c = new Context();
    c->get_ref("test");
    EXPECT_FALSE(c->hasContextSemaphore());
    const int kThreads = 8, kRounds = 2000;
    std::atomic<int> ready{0};
    std::vector<Semaphore*> seen(kThreads, nullptr);
    long counted = 0;   // changed under the lock only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) {
            }
            Semaphore& lock = c->contextSemaphore();
            seen[t] = &lock;
            for (int i = 0; i < kRounds; ++i) {
                lock.p();
                counted++;
                lock.v();
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(c->hasContextSemaphore());
    for (Semaphore* s : seen) EXPECT_EQ(s, &c->contextSemaphore());
    EXPECT_EQ(counted, static_cast<long>(kThreads) * kRounds);
    // Still a read/write lock: shares together, then the write lock.
    Semaphore& lock = c->contextSemaphore();
    EXPECT_EQ(lock.pr(), 1);
    EXPECT_EQ(lock.pr(), 1);
    EXPECT_EQ(lock.shared_locks(), 2);
    EXPECT_EQ(lock.v(), 1);
    EXPECT_EQ(lock.v(), 1);
    EXPECT_EQ(lock.p(), 1);
    EXPECT_STREQ(lock.state(), "Locked Exclusive");
    EXPECT_EQ(lock.v(), 1);
    c->rel_ref("test");   // the lock goes with the record
}

TEST(ContextRefs, DeallocateLeavesAContextAlone) {
    Traced c("STEP", "s");
    c.deallocate();
    EXPECT_EQ(Traced::live(), 1);
    EXPECT_EQ(c.copy(), &c);
    EXPECT_EQ(c.type(), KWT_CONTEXT);
    EXPECT_EQ(c.sub_type(), KWT_CONTEXT);
    EXPECT_STREQ(static_cast<const Context&>(c).type_name(), "Context");
}

// The trace lines of each kind of record, with and without their flags.
TEST(ContextRefs, TraceLinesUnderTheirFlags) {
    struct Case {
        const char* tag;
        int machine;
        unsigned int low;
        unsigned int high;
        int traced;
    } cases[] = {
        {"JOB", 0, 0, D_REFCOUNT_HI, 1},
        {"STEP", 0, 0, D_REFCOUNT_HI, 1},
        {"RES", 0, 0, D_REFCOUNT_HI, 1},
        {"QxPartition", 0, 0, D_REFCOUNT_HI, 1},
        {"STEP", 0, 0, 0, 0},
        {"MACHINE", 1, 0, D_REFCOUNT_HI, 0},           // machine flag off
        {"MACHINE", 1, D_MACHINE, D_REFCOUNT_HI, 1},
        {"MACHINE", 1, D_MACHINE, 0, 0},               // count flag off
    };
    for (const Case& k : cases) {
        LogCapture log(k.low, k.high);
        Traced* t = new Traced(k.tag, "rec1", k.machine);
        std::string name = t->traceName().chars();
        t->get_ref("holder one");
        t->rel_ref(nullptr);   // deletes; the line still names the record
        char up[256], down[256];
        snprintf(up, sizeof up, "+REF(%s): %s: count incremented to 1, label holder one.\n", k.tag, name.c_str());
        snprintf(down, sizeof down, "-REF(%s): %s: count decremented to 0, label NULL.\n", k.tag, name.c_str());
        EXPECT_EQ(log.count(up), k.traced) << k.tag << " " << k.low << "/" << k.high;
        EXPECT_EQ(log.count(down), k.traced) << k.tag << " " << k.low << "/" << k.high;
        EXPECT_EQ(Traced::live(), 0);
    }
}

TEST(ContextRefs, JobTraceNameCarriesTheAddress) {
    LogCapture log(0, D_REFCOUNT_HI);
    Traced j("JOB", "host.1");
    j.get_ref("x");
    char want[128];
    snprintf(want, sizeof want, "+REF(JOB): host.1(%p): count incremented to 1", (void*)&j);
    EXPECT_EQ(log.count(want), 1);
    j.referenceCount = 0;
}

TEST(ContextAttributes, NamedAttributesByNameWithoutCase) {
    Context c;
    EXPECT_EQ(c.fetch("step1"), nullptr);   // none yet
    EXPECT_EQ(c.attributeCount(), 0);
    EXPECT_TRUE(c.addAttribute("machine.step1", Element::allocate_string("node7")));
    EXPECT_TRUE(c.addAttribute("step1", Element::allocate_int(3)));
    EXPECT_TRUE(c.addAttribute("STEP1", Element::allocate_int(4)));   // replaces
    EXPECT_FALSE(c.addAttribute(nullptr, Element::allocate_int(1)));
    Element* e = c.fetch("Step1");
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 4);
    e->deallocate();   // the caller's copy
    Element* m = c.fetch("machine.step1");
    string t;
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->to_string(t).chars(), "node7");
    m->deallocate();
    EXPECT_EQ(c.fetch("nothing"), nullptr);
    EXPECT_EQ(c.attributeCount(), 2);
}

TEST(ContextAttributes, UnknownNumberLogsAndGivesNull) {
    LogCapture log(D_FULLDEBUG, 0);
    Context c;
    EXPECT_EQ(c.fetch(KWS_STEP_STATE), nullptr);
    EXPECT_EQ(log.count("does not recognize specification STEP_STATE(40006)"), 1);
}

TEST(ContextFactoryTest, RegisteredTypesOnly) {
    ContextFactory f;
    EXPECT_EQ(f.allocate(REC_TYPE), nullptr);
    EXPECT_TRUE(f.add_context_allocator(REC_TYPE, &Rec::make));
    EXPECT_FALSE(f.add_context_allocator((KW_Type)-1, &Rec::make));
    EXPECT_FALSE(f.add_context_allocator((KW_Type)ContextFactory::MAX_TYPE, &Rec::make));
    EXPECT_FALSE(f.add_context_allocator(REC_TYPE, nullptr));
    Context* c = f.allocate(REC_TYPE);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->sub_type(), REC_TYPE);
    delete c;
    EXPECT_EQ(f.allocate((KW_Type)-5), nullptr);
    registerTestTypes();
    Context* g = Context::allocate_context(REC_TYPE);
    ASSERT_NE(g, nullptr);
    delete g;
}

TEST(ConfigBases, NameKeyAndRefusals) {
    ConfigContext c;
    c.init(string("alpha"));
    string t;
    Element* k = c.key();
    EXPECT_STREQ(k->to_string(t).chars(), "alpha");
    k->deallocate();
    EXPECT_STREQ(c.getMyName().chars(), "alpha");
    c.init(string("beta"));
    k = c.key();
    EXPECT_STREQ(k->to_string(t).chars(), "beta");
    k->deallocate();
    EXPECT_EQ(c.insert(KWS_STEP_STATE, Element::allocate_int(1)), 0);   // value still consumed
    EXPECT_EQ(c.fetch(KWS_STEP_STATE), nullptr);
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.matches(nullptr), 0);

    MemoryBuffer b;
    KwStream s(&b.d, XDR_ENCODE);
    EXPECT_EQ(c.encode(s), 0);
    EXPECT_EQ(b.d.dsize, 0);
}

TEST(ConfigBasesDeathTest, BaseInitDefaultStops) {
    EXPECT_DEATH(
        {
            ConfigContext c;
            c.init_default();
        },
        "");
}

TEST(ConfigBases, KwConfigCurrencyAndUse) {
    LogCapture log(D_LOCKING, 0);
    KwConfig k;
    KwConfig::global_config_count = 5;
    k.set_config_count(5);
    EXPECT_TRUE(k.isCurrent());
    KwConfig::global_config_count = 6;
    EXPECT_FALSE(k.isCurrent());
    EXPECT_EQ(log.count("LOCK: (virtual bool_t KwConfig::isCurrent()) Attempting to lock config_count_lock for read."),
              2);
    EXPECT_EQ(log.count("void KwConfig::set_config_count(int) : Got config_count_lock write lock."), 1);
    k.get_ref(nullptr);
    EXPECT_FALSE(k.inUse());
    k.get_ref(nullptr);
    EXPECT_TRUE(k.inUse());
    k.referenceCount = 0;
    KwConfig::global_config_count = 0;
}
