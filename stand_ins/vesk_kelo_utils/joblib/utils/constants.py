"""Constants of the job helpers."""

# Subject type of a service identity in token claims.
SERVICE_ID = "ServiceId"
