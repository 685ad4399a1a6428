/* What libdrevix.so exports: the names marked DREVIX_API, C and C++. The
 * library is built with every other name hidden; a static link sees them
 * all, as before. Valid C and C++. */
#ifndef DREVIX_EXPORT_H_
#define DREVIX_EXPORT_H_

#if defined(__GNUC__)
#define DREVIX_API __attribute__((visibility("default")))
#else
#define DREVIX_API
#endif

#endif /* DREVIX_EXPORT_H_ */
