// A uniform handle on one holder of cluster resources for the availability
// space: it tells when the holder starts and is expected to end, and gives
// the holder's resources back to (increase) or takes them from (decrease)
// a range of planning spaces through the preemption tracker. While the
// container is not active every increase and decrease does nothing.
#ifndef VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CONTAINER_H
#define VORAX_DAEMONS_NEGOTIATOR_SCHEDULER_RESOURCE_UPDATING_CONTAINER_H

class ResourceUpdatingContainer {
public:
    // The kinds, as type() answers them.
    enum { LIST = 0, CM_STEP = 1, STARTING_CM_STEP = 2, TOP_DOG = 3, CM_RESERVATION = 4, SCHED_WINDOW_ALLOCATION = 5 };

    ResourceUpdatingContainer() : active(true) {}
    ResourceUpdatingContainer(const ResourceUpdatingContainer&) = delete;
    ResourceUpdatingContainer& operator=(const ResourceUpdatingContainer&) = delete;

    virtual ~ResourceUpdatingContainer();
    virtual long getStartTime() = 0;
    virtual long getExpectedEndTime() = 0;
    // Over the spaces the holder spans: from its first space (V0, or the
    // space of the allocation it wraps) to the last space that starts
    // before its expected end (V0 at least).
    virtual void increaseVirtualResources();
    virtual void decreaseVirtualResources();
    // Over Vfirst .. Vlast; the table's current range is set for the
    // tracker's call and put back afterwards.
    virtual void increaseVirtualResources(int first, int last);
    virtual void decreaseVirtualResources(int first, int last);
    virtual const char* name() = 0;
    virtual int type() = 0;
    virtual void dprintfMe() = 0;

    // The last planning space whose start is earlier than end (V0 at
    // least).
    static int lastSpaceBefore(long end);

    bool active;

protected:
    // The first space of the holder's span (0 for the kinds that hold now).
    virtual int firstSpace() { return 0; }
    // The tracker's operation of the kind over the current range.
    virtual void applyToCurrentRange(bool giveBack) = 0;
};

#endif
