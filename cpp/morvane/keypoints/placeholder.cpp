// Placeholder so the keypoints library has a translation unit until its first source lands.
