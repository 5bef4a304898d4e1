// placeholder: the camera client lands here
