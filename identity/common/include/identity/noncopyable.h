/*
 * Base of the owning OpenSSL wrappers
 */

#ifndef _IDENTITY__NONCOPYABLE_H_
#define _IDENTITY__NONCOPYABLE_H_

namespace Identity { struct Noncopyable; }

struct Identity::Noncopyable
{
	Noncopyable() = default;
	Noncopyable(Noncopyable const &) = delete;
	Noncopyable &operator = (Noncopyable const &) = delete;
};

#endif /* _IDENTITY__NONCOPYABLE_H_ */
