"""Local stand-in for the provisioning service, IoT Hub and blob storage."""
