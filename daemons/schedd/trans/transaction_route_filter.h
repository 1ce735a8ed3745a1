// The filter a transaction sets while it writes a step's job: it asks the
// transaction what of the job travels, together with the filter that was
// set before (both must let a record through).
#ifndef VORAX_DAEMONS_SCHEDD_TRANS_TRANSACTION_ROUTE_FILTER_H
#define VORAX_DAEMONS_SCHEDD_TRANS_TRANSACTION_ROUTE_FILTER_H

#include "foundation/objects/context.h"
#include "kwapi/trans/trans_action.h"

class TransactionRouteFilter : public RouteFilter {
public:
    explicit TransactionRouteFilter(TransAction& t) : owner(t), outer(RouteFilter::current()) {}
    int enableRoute(Element* e) override { return owner.enableRoute(e) && (outer == nullptr || outer->enableRoute(e)); }

private:
    TransAction& owner;
    RouteFilter* outer;
};

#endif
