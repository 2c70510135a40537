/*
 * Framework exception base and the framework's common exceptions
 */
#pragma once

namespace Genode {

	/* base of every exception raised by the framework or the components */
	struct Exception { virtual ~Exception() { } };

	struct Service_denied         : Exception { };
	struct Insufficient_ram_quota : Exception { };
	struct Insufficient_cap_quota : Exception { };
	struct Out_of_ram             : Exception { };
	struct Out_of_caps            : Exception { };
	struct Denied                 : Exception { };
	struct Element_not_found      : Exception { };
	struct Ipc_error              : Exception { };
}
