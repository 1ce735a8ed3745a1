#include "my_machine.h"

#include "chain_delete.h"

myMachine::~myMachine()
{
    delete adapters;
    chain_delete(next);
}

void myMachine::addAdapter(myAdapter* a)
{
    myAdapter** end = &adapters;
    while (*end != nullptr) end = &(*end)->next;
    *end = a;
}
