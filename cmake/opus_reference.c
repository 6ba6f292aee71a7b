/* The reference libopus for benchmarks is the module's static archive, linked whole into a shared
 * library; this file only gives that library a source of its own. */
typedef int ivra_opus_reference_unused;
