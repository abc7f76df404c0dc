// Names of the cloud services: "aws." and the lower-cased service id.
#pragma once

#include <string>

namespace internal::messagetypes::awsservice {

struct Names {
  std::string AWSServiceNameS3;
  std::string AWSServiceNameIAM;
  std::string AWSServiceNameEC2;
  std::string AWSServiceNameSNS;
  std::string AWSServiceNameSQS;
  std::string AWSServiceNameSES;
  std::string AWSServiceNameLightsail;
  std::string AWSServiceNameECS;
  std::string AWSServiceNameECR;
  std::string AWSServiceNameCloudwatch;
  std::string AWSServiceNameLambda;
  std::string AWSServiceNameApiGateway;
  std::string AWSServiceNameApiGatewayV2;
  std::string AWSServiceNameRDS;
  std::string AWSServiceNameDynamoDB;
  std::string AWSServiceNameEKS;
};

// The names, made once.
const Names& ServiceNames();

}  // namespace internal::messagetypes::awsservice
