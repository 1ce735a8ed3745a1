// The start-up sweep of the spool directory. A job owns exactly these
// files, named from its jobqueue_key N ("%06d", wider numbers in full):
//   jobN.jcf, jobN.ickpt.I, jobN.ckpt.I
// and, while one is being received, its temporary form, the name followed
// by ".tmp." and six characters. The sweep removes those files whose N no
// recovered job holds; every other file stays, the job store's own
// ("job_queue.dir", "job_queue.pag") included.
#ifndef VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_SWEEP_H
#define VORAX_DAEMONS_SCHEDD_QUEUE_SPOOL_SWEEP_H

#include <set>
#include <string>

class SpoolSweep {
public:
    // 1 when name is a job spool file (or its temporary form); key gets N.
    static int jobFileKey(const char* name, int& key);
    // The temporary-name template for a spool file ("<path>.tmp.XXXXXX").
    static std::string tempTemplate(const std::string& finalPath);
    // Removes the job files of dir whose key is not in keep. Answers the
    // number removed, or -1 when the directory cannot be read or a file
    // cannot be removed (the others are still handled).
    static int sweep(const char* dir, const std::set<int>& keep);
};

#endif
