// Placeholder so the features library has a translation unit until its first source lands.
