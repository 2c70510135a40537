/*
 * Base of the owning OpenSSL wrappers
 */

#pragma once

namespace Identity { struct Noncopyable; }

struct Identity::Noncopyable
{
	Noncopyable() = default;
	Noncopyable(Noncopyable const &) = delete;
	Noncopyable &operator = (Noncopyable const &) = delete;
};
