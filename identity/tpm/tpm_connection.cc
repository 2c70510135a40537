/*
 * ESAPI context on the component's TPM device
 */

#include <genode/host_path.h>
#include <tss2/tss2_tcti_device.h>

#include "tpm2_exception.h"
#include "tpm_connection.h"

using namespace Tpm_identity;


size_t Tpm_connection::_tcti_size()
{
	size_t size = 0;
	if (Tss2_Tcti_Device_Init(nullptr, &size, nullptr) != TSS2_RC_SUCCESS)
		throw Tss2_Tcti_Device_Init_Exception();
	return size;
}


Tpm_connection::Tcti_memory::Tcti_memory(Genode::Allocator &alloc, size_t size)
: alloc(alloc), size(size), buffer(alloc.alloc(size))
{
	if (!buffer)
		throw Alloc_Exception();
}


Tpm_connection::Tcti_memory::~Tcti_memory() { alloc.free(buffer, size); }


Tpm_connection::Tcti_device::Tcti_device(Tcti_memory &memory)
: tcti((TSS2_TCTI_CONTEXT *)memory.buffer)
{
	size_t size = memory.size;
	auto const device = Platform::host_path(TPM_DEVICE);
	if (Tss2_Tcti_Device_Init(tcti, &size, device.string()) != TSS2_RC_SUCCESS)
		throw Tss2_Tcti_Device_Init_Exception();
}


Tpm_connection::Tcti_device::~Tcti_device() { Tss2_Tcti_Finalize(tcti); }


Tpm_connection::Esys::Esys(Tcti_device &device)
{
	if (Esys_Initialize(&context, device.tcti, nullptr) != TSS2_RC_SUCCESS)
		throw Esys_Initialize_Exception();
}


Tpm_connection::Esys::~Esys() { Esys_Finalize(&context); }
