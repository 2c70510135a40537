/*
 * The device's TLS material, shared by the MQTT clients and the file uploader
 */

#pragma once

namespace Azure {

	inline constexpr char const *ca_path   = "/etc/azure/root_ca_certificates";
	inline constexpr char const *cert_path = "/etc/azure/certificate";
	inline constexpr char const *key_path  = "/etc/azure/private_key";
}
