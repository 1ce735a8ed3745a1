/*
 * Forwards each operation to the elements in list order and deletes them at the end. The list's
 * own flag switches off all changes at once, and each element's flag still counts besides.
 */
#include "scheduler/resource_updating_container_list.h"

ResourceUpdatingContainerList::~ResourceUpdatingContainerList()
{
    for (ResourceUpdatingContainer* c : containers)
        delete c;
}

// Each element works out its own span here; the list's start and end play no part.
void ResourceUpdatingContainerList::increaseVirtualResources()
{
    if (active)
        for (ResourceUpdatingContainer* c : containers)
            c->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources()
{
    if (active)
        for (ResourceUpdatingContainer* c : containers)
            c->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::increaseVirtualResources(int first, int last)
{
    if (active)
        for (ResourceUpdatingContainer* c : containers)
            c->increaseVirtualResources(first, last);
}

void ResourceUpdatingContainerList::decreaseVirtualResources(int first, int last)
{
    if (active)
        for (ResourceUpdatingContainer* c : containers)
            c->decreaseVirtualResources(first, last);
}

// Logs the elements even while the list is inactive.
void ResourceUpdatingContainerList::dprintfMe()
{
    for (ResourceUpdatingContainer* c : containers)
        c->dprintfMe();
}
