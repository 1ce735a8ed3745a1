/*
 * Gives the abstract base its virtual destructor, so allocations can be deleted through it.
 */
#include "scheduler/resource_allocation.h"

ResourceAllocation::~ResourceAllocation() = default;
