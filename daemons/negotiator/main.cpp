// Vorax_negotiator: the central manager of the cluster.
int main(int, char**)
{
    return 0;
}
