// One task's resources as a resource-set check found them: the CPUs given
// to it and the adapter usage that serves it, either possibly absent. The
// record holds one reference on each; whoever receives a record owns it
// and deletes it (which gives both references back).
#ifndef VORAX_RECORDS_MACHINE_RSET_USAGE_H
#define VORAX_RECORDS_MACHINE_RSET_USAGE_H

class CpuUsage;
class KwAdapterUsage;

class RSetUsage {
public:
    // Takes a reference of its own on each usage given.
    explicit RSetUsage(CpuUsage* cpu = nullptr, KwAdapterUsage* adapter = nullptr);
    ~RSetUsage();
    RSetUsage(const RSetUsage&) = delete;
    RSetUsage& operator=(const RSetUsage&) = delete;

    CpuUsage* cpuUsage() const { return cpu; }
    KwAdapterUsage* adapterUsage() const { return adapter; }
    // Replace the usage held: a reference on the new one, the old one's
    // given back.
    void cpuUsage(CpuUsage* c);
    void adapterUsage(KwAdapterUsage* a);

private:
    CpuUsage* cpu;
    KwAdapterUsage* adapter;
};

#endif
