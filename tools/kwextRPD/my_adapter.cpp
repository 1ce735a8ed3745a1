#include "my_adapter.h"

#include "chain_delete.h"

myAdapter::~myAdapter()
{
    chain_delete(next);
}
