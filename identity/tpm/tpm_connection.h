/*
 * ESAPI context on the component's TPM device
 */

#pragma once

#include <genode/heap.h>
#include <tss2/tss2_esys.h>

#include <identity/noncopyable.h>

namespace Tpm_identity {

	class Tpm_connection;

	/* component path of the TPM device */
	inline constexpr char const *TPM_DEVICE = "/dev/tpm0";
}


class Tpm_identity::Tpm_connection : Identity::Noncopyable
{
	private:

		/* TCTI context in memory of the component's allocator */
		struct Tcti_memory : Identity::Noncopyable
		{
			Genode::Allocator &alloc;
			size_t const       size;
			void              *buffer;

			Tcti_memory(Genode::Allocator &, size_t size);
			~Tcti_memory();
		};

		/* the device TCTI, finalized (the device closed) when it goes */
		struct Tcti_device : Identity::Noncopyable
		{
			TSS2_TCTI_CONTEXT *tcti;

			explicit Tcti_device(Tcti_memory &);
			~Tcti_device();
		};

		struct Esys : Identity::Noncopyable
		{
			ESYS_CONTEXT *context = nullptr;

			explicit Esys(Tcti_device &);
			~Esys();
		};

		static size_t _tcti_size();

		/* released in reverse: ESAPI context, then TCTI, then its memory */
		Tcti_memory _memory;
		Tcti_device _device { _memory };
		Esys        _esys   { _device };

	public:

		/*
		 * Throws Tss2_Tcti_Device_Init_Exception, Alloc_Exception or
		 * Esys_Initialize_Exception
		 */
		explicit Tpm_connection(Genode::Allocator &alloc)
		: _memory(alloc, _tcti_size()) { }

		ESYS_CONTEXT *context() { return _esys.context; }
};
