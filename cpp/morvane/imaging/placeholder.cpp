// Placeholder so the imaging library has a translation unit until its first source lands.
